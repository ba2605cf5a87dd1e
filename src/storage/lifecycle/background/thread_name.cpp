#include "storage/lifecycle/background/thread_name.h"

#include <pthread.h>

namespace velmor::storage {

std::string os_thread_name(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kOsThreadNameBytes)));
}

void name_current_thread(std::string_view name) {
  // A name the system refuses leaves the thread unnamed; nothing depends on it.
  (void)pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

}  // namespace velmor::storage
