#pragma once

// The registration routines of the module `_tavrin_analyser`, one per class, called by the entry
// (module.cpp) in the module's fixed order: every value type before the types whose attributes
// hold it, and all value types and utilities before the interfaces whose methods take them (a
// default `BarOptions` argument is converted to Python when its method is registered).
//
// Every call from Python holds the interpreter lock for its whole duration, except where a
// binding says otherwise (msleep, the blocking form of wait_for_shutdown).

#include <pybind11/pybind11.h>

namespace tavrin_py {

namespace py = pybind11;

void registerQtyPrice(py::module_& m);
void registerQuote(py::module_& m);
void registerSubTrans(py::module_& m);
void registerTradeOrder(py::module_& m);
void registerSubOrder(py::module_& m);
void registerTradeTrans(py::module_& m);
void registerBarOptions(py::module_& m);
void registerRegistBarParam(py::module_& m);
void registerBar(py::module_& m);
void registerRefData(py::module_& m);
void registerFactorDataFrame(py::module_& m);
void registerStrategyInfo(py::module_& m);
void registerAccount(py::module_& m);
void registerOverallPosition(py::module_& m);
void registerStrategyPnL(py::module_& m);
void registerSymbolPosition(py::module_& m);
void registerSymbolPositionList(py::module_& m);
void registerInstrument(py::module_& m);
void registerBackTestParam(py::module_& m);
void registerMarketParam(py::module_& m);
void registerBackTestResult(py::module_& m);
void registerStrategyExitInfo(py::module_& m);
void registerOrderStatusUpdate(py::module_& m);
void registerOrderUpdate(py::module_& m);
void registerOrderExecReport(py::module_& m);

void registerTimeUtil(py::module_& m);
void registerProgressTimer(py::module_& m);
void registerPriceUtil(py::module_& m);

void registerStrategyApi(py::module_& m);
void registerStrategyAnalyzer(py::module_& m);

void registerBasicSpi(py::module_& m);
void registerLevel2Api(py::module_& m);
void registerKBarSpi(py::module_& m);
void registerKBarApi(py::module_& m);
void registerFactorApi(py::module_& m);
void registerDownloadSpi(py::module_& m);
void registerDownloadApi(py::module_& m);
void registerDataApi(py::module_& m);

// The analyzer last handed to reg_analyzer, kept referenced: the library holds only a plain
// pointer to it, so a script that drops its own reference must not leave that pointer dangling.
// Replaced by the next reg_analyzer, dropped by StrategyApi.exit and by release.
void keepAnalyzer(py::object analyzer);
void dropAnalyzer();

}  // namespace tavrin_py
