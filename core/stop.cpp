#include "core/stop.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

std::atomic<int32_t> stop_state{kRunning};

namespace {

sigset_t stop_signals;

// Sets the stop request, then waits in 1 s steps until main has finished.
void stop_handler() {
  stop_state.store(kStopRequested);
  while (stop_state.load() != kMainFinished) sleep(1);
}

// The thread that waits for the signal is the one that then waits for
// main: the main loop's thread never blocks on the handshake.
void* stop_signal_thread(void*) {
  int received = 0;
  while (sigwait(&stop_signals, &received) != 0) {
  }
  stop_handler();
  return nullptr;
}

}  // namespace

void stop_signals_block() {
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

bool stop_install() {
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int error = pthread_create(&thread, &attributes, stop_signal_thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    fprintf(stderr, "vestrel: cannot start the signal thread: %s\n", strerror(error));
    return false;
  }
  return true;
}
