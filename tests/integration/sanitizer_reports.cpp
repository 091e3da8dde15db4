#include "harness.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::testing {
namespace {

// A sanitizer's report from any program that a test ran fails that test, whatever it checked.
const bool installed = [] {
    sanitizer_report_handler() = [](const std::string& report) {
        ADD_FAILURE() << "a sanitizer reported a fault:" << report;
    };
    return true;
}();

} // namespace
} // namespace merrowtalk::testing
