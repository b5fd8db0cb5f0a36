// Runs the in-process tests with the window toolkit started headless on its offscreen
// display: the windows are real but invisible, whatever display the environment names.
#include <gtest/gtest.h>

#include "vcl.h"
#include "vcl_testing.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vcl_testing::UseOffscreenDisplay();
  vcl::Application->SetHeadless(true);
  vcl::Application->Initialize();
  const int Result = RUN_ALL_TESTS();
  delete vcl::Application;  // takes Qt down while this thread can still do it
  vcl::Application = nullptr;
  return Result;
}
