/*
 * Keeps a per-thread flag that each scope raises and then restores, so scopes nest.
 */
#include "platform/http/no_wait.h"

namespace vestrel::http {
namespace {
thread_local bool noWait = false;
}  // namespace

bool MustNotWait() {
  return noWait;
}

NoWaitScope::NoWaitScope() : outer_(noWait) {
  noWait = true;
}

NoWaitScope::~NoWaitScope() {
  noWait = outer_;
}

}  // namespace vestrel::http
