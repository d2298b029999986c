#include "core/stop.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

std::atomic<int32_t> stop_state{kRunning};

namespace {

// The thread that waits for the signal is the one that then waits for
// main: the main loop's thread never blocks on the handshake.
void* stop_signal_thread(void* arg) {
  sigset_t* signals = static_cast<sigset_t*>(arg);
  int received = 0;
  while (sigwait(signals, &received) != 0) {
  }
  stop_handler();
  return nullptr;
}

sigset_t stop_signals;

}  // namespace

void stop_handler() {
  stop_state.store(kStopRequested);
  while (stop_state.load() != kMainFinished) sleep(1);
}

void stop_install() {
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_create(&thread, &attributes, stop_signal_thread, &stop_signals);
  pthread_attr_destroy(&attributes);
}
