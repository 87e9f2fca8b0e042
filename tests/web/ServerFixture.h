/*
 * Builds a fake host and the access and limit settings in SetUp, but the server only listens once
 * a test calls Start. A test can therefore change `access` or `limits` first. Without such a
 * change, anonymous requests are refused, and an idle connection is closed after 1.5 s.
 */
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "FakeHost.h"
#include "RawHttp.h"
#include "TempDir.h"
#include "base/MsClock.h"
#include "web/HTTPServer.h"

// A real HTTPServer on 127.0.0.1 (port chosen by the system) over a FakeHost with two slots:
// "Studio" (recording, folder with an index database) and "Slot 2".
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    WebSlotStatus studio;
    studio.Name = "Studio";
    studio.Source = "Line 1";
    studio.Recording = true;
    // Both ticks are set to now.
    studio.LastSoundTick = studio.LastTitleTick = MsClock();
    studio.Folder = dir / "studio";
    host.AddSlot(studio);
    WebSlotStatus idle;
    idle.Name = "Slot 2";
    idle.LastSoundTick = idle.LastTitleTick = MsClock();
    idle.Folder = dir / "slot2";
    host.AddSlot(idle);
    access.admin_user = "admin";
    access.admin_hash = PasswordHash("adminpw");
    access.read_only_user = "reader";
    access.read_only_hash = PasswordHash("readpw");
    // Requests without credentials get 401 unless a test relaxes this before Start.
    access.anonymous_access = TWebAccess::None;
    limits.loopback_only = true;
    limits.request_timeout = std::chrono::milliseconds(1500);
  }

  void TearDown() override { server.Stop(); }

  void Start() {
    server.SetLimits(limits);
    // Port 0 lets the system choose; Port() reads the real one back for the tests.
    server.Start(0, access);
    port = server.Port();
  }

  TempDir dir;
  FakeHost host;
  WebAccessSettings access;
  WebServerLimits limits;
  // Declared after `host`, so it is built after it and destroyed before it.
  HTTPServer server{host};
  int port = 0;
};
