// The entry of `_tavrin_analyser`: the version check (pybind11's, against the interpreter the
// module was compiled for), the two module functions and the classes in their fixed order.

#include <stdexcept>

#include "python/bindings.h"
#include "tavrin/data_api.h"
#include "tavrin/progress_timer.h"

namespace tavrin_py {
namespace {

// The library's logic errors (a bad configuration, a start-up failure) read as RuntimeError with
// their text, like its other exceptions; pybind11 alone would turn some of them into ValueError
// or IndexError.
void translateLogicErrors(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::logic_error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

void registerFunctions(py::module_& m) {
    // A sleep touches no state of the library: other Python threads run meanwhile.
    m.def("msleep", &Tavrin::msleep, py::arg("ms"), py::call_guard<py::gil_scoped_release>());
    m.def("release", [] {
        Tavrin::release();
        dropAnalyzer();
    });
}

void registerClasses(py::module_& m) {
    registerQtyPrice(m);
    registerQuote(m);
    registerSubTrans(m);
    registerTradeOrder(m);
    registerSubOrder(m);
    registerTradeTrans(m);
    registerBarOptions(m);
    registerRegistBarParam(m);
    registerBar(m);
    registerRefData(m);
    registerFactorDataFrame(m);
    registerStrategyInfo(m);
    registerAccount(m);
    registerOverallPosition(m);
    registerStrategyPnL(m);
    registerSymbolPosition(m);
    registerSymbolPositionList(m);
    registerInstrument(m);
    registerBackTestParam(m);
    registerMarketParam(m);
    registerBackTestResult(m);
    registerStrategyExitInfo(m);
    registerOrderStatusUpdate(m);
    registerOrderUpdate(m);
    registerOrderExecReport(m);
    registerTimeUtil(m);
    registerProgressTimer(m);
    registerPriceUtil(m);
    registerStrategyApi(m);
    registerStrategyAnalyzer(m);
    registerBasicSpi(m);
    registerLevel2Api(m);
    registerKBarSpi(m);
    registerKBarApi(m);
    registerFactorApi(m);
    registerDownloadSpi(m);
    registerDownloadApi(m);
    registerDataApi(m);
}

}  // namespace
}  // namespace tavrin_py

PYBIND11_MODULE(_tavrin_analyser, m) {
    pybind11::register_local_exception_translator(tavrin_py::translateLogicErrors);
    tavrin_py::registerFunctions(m);
    tavrin_py::registerClasses(m);
}
