#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "base/UrgentScheduling.h"

namespace {

int Policy() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

}  // namespace

TEST(UrgentScheduling, RaisesTheThreadForItsScopeAndGivesBackWhatItHad) {
  // The main thread is ordinary; a slot's worker runs as batch work. (Run in a thread of its
  // own so that the test program's thread stays as it is whatever happens.)
  for (int before : {SCHED_OTHER, SCHED_BATCH}) {
    std::thread([before] {
      sched_param zero{};
      ASSERT_EQ(pthread_setschedparam(pthread_self(), before, &zero), 0);
      {
        UrgentScheduling urgent;
        // Root may use the real-time class; another user may be refused, and then nothing
        // changes.
        if (geteuid() == 0) {
          EXPECT_TRUE(urgent.Raised());
        }
        EXPECT_EQ(Policy(), urgent.Raised() ? SCHED_RR : before);
      }
      EXPECT_EQ(Policy(), before);
    }).join();
  }
  // A thread that is real-time already keeps its class and priority.
  std::thread([] {
    sched_param high{};
    high.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &high) != 0) GTEST_SKIP() << "no real-time class";
    {
      UrgentScheduling urgent;
      EXPECT_FALSE(urgent.Raised());
    }
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, high.sched_priority);
  }).join();
}
