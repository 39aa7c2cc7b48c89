// An interpreter for the C++ tests of the binding layer: started once per test binary (as the
// venv's python, so the standard library is found) and left running until the process exits.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

namespace vireo::testing {

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, VIREO_PYTHON);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    ASSERT_FALSE(PyStatus_Exception(status)) << (status.err_msg ? status.err_msg : "cannot start Python");
  }
};

}  // namespace vireo::testing
