// Native callers of Python frames: the reference a trampoline returns for get_index_name and the
// column getters stays what the override returned until the same operation is called again on
// the same thread, whatever other threads call meanwhile. Checked from C++, since a call from
// Python copies the result into a Python object at once. The interpreter is embedded (the
// module's frame binding compiled in) and never finalised.

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "python/bindings.h"
#include "tavrin/data_frame.h"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(_tavrin_frame_check, m) { tavrin_py::registerFactorDataFrame(m); }

namespace {

using Frame = std::shared_ptr<Tavrin::FactorDataFrame>;

constexpr const char* kScript = R"(
import _tavrin_frame_check as tf

class Named(tf.FactorDataFrame):
    def __init__(self, name):
        super().__init__()
        self.name = name

    def get_index_name(self):
        return self.name

    def get_double_column(self, column):
        return [float(len(self.name))] * len(self.name)

a = Named("a")
b = Named("bb")
)";

struct Python {
    Python() {
        py::exec(kScript, scope);
        a = scope["a"].cast<Frame>();
        b = scope["b"].cast<Frame>();
    }
    py::scoped_interpreter interpreter;
    py::dict scope = py::globals();
    Frame a, b;
};

Python& python() {
    static Python* embedded = new Python();
    return *embedded;
}

TEST(PythonFrameResults, ANextCallOnTheSameThreadOverwritesTheKeptResult) {
    Python& p = python();
    const std::string& first = p.a->get_index_name();
    EXPECT_EQ(first, "a");
    const std::string& second = p.b->get_index_name();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first, "bb");
}

TEST(PythonFrameResults, ACallOnAnotherThreadLeavesThisThreadsResultAlone) {
    Python& p = python();
    std::latch firstHeld(1), secondDone(1);
    std::string indexSeen, secondIndex;
    std::vector<double> columnSeen;
    {
        py::gil_scoped_release letThreadsRun;
        std::thread first([&] {
            const std::string& index = p.a->get_index_name();
            const std::vector<double>& column = p.a->get_double_column("x");
            firstHeld.count_down();
            secondDone.wait();
            indexSeen = index;
            columnSeen = column;
        });
        std::thread second([&] {
            firstHeld.wait();
            secondIndex = p.b->get_index_name();
            p.b->get_double_column("x");
            secondDone.count_down();
        });
        first.join();
        second.join();
    }
    EXPECT_EQ(secondIndex, "bb");
    EXPECT_EQ(indexSeen, "a");
    EXPECT_EQ(columnSeen, std::vector<double>{1.0});
}

TEST(PythonFrameResults, AFrameWithoutTheOverrideGivesThePureFunctionError) {
    Python& p = python();
    try {
        p.a->get_string_column("x");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Tried to call pure virtual function \"FactorDataFrame::get_string_column\"");
    }
}

}  // namespace
