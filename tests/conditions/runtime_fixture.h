#pragma once
// A fake SCADA runtime installed for the duration of a test, with the tags the
// condition tests read.

#include <gtest/gtest.h>

#include <memory>

#include "external/scada_runtime/fake_scada_runtime.h"

class TRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<TFakeScadaRuntime>();
    fake->AddTag("A", 5);
    fake->AddTag("B", 1);
    fake->AddTag("C", 3);
    fake->AddTag("T", 5, -100, 100, 0, 10);
    fake->AddTag("X", 50, 0, 100, 0, 12.34);
    fake->AddTag("TAG1", 2.5);
    fake->AddTag("P", 1);
    fake->AddTag("BIG", 16777217.0, 0, 1e9);
    fake->AddTag("Тег1", 5);
    previous = SetScadaRuntimeBackend(fake);
  }
  void TearDown() override { SetScadaRuntimeBackend(previous); }

  std::shared_ptr<TFakeScadaRuntime> fake;
  std::shared_ptr<TScadaRuntimeBackend> previous;
};
