/*
 * Implements the answer object for command calls and the table of numbered resources. Copies of a
 * Reply share one State, whose atomic flag lets only the first resolve or reject reach the sink;
 * when the last copy goes away unanswered, the State's destructor rejects the call. Resource
 * handles count up from 1 under a mutex.
 */
#include "shell/service.hpp"

namespace trovana::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && sink) sink(false, Json("command gave no answer"));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Reply::resolve(Json value) const {
  if (!state_->done.exchange(true)) state_->sink(true, std::move(value));
}

void Reply::reject(std::string message) const {
  if (!state_->done.exchange(true)) state_->sink(false, Json(std::move(message)));
}

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> r) {
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_++;
  items_.emplace(id, std::move(r));
  return id;
}

std::shared_ptr<Resource> ResourceTable::get(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint32_t id) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    r = std::move(it->second);
    items_.erase(it);
  }
  // close() runs after the lock is released, so a resource's close() can use the table again
  // without deadlocking on the non-recursive mutex.
  r->close();
  return true;
}

}  // namespace trovana::shell
