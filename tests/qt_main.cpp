// Runs the in-process tests with the window toolkit started headless.
#include <gtest/gtest.h>

#include "vcl.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vcl::Application->SetHeadless(true);
  vcl::Application->Initialize();
  return RUN_ALL_TESTS();
}
