#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// Handlers kept by a small integer id, for a toolkit whose native objects can
// carry only an integer back to us (a menu item's tag, a timer's block). Ids
// are handed out from 0 in order and never reused, so they double as the
// index of a menu entry. An empty handler keeps its id: it marks an entry
// that shows but does nothing. A handler may remove itself, or any other,
// while it runs: it is kept alive until it returns.
template <typename... Args>
class HandlerTable {
 public:
  using Handler = std::function<void(Args...)>;

  int add(Handler handler) {
    _handlers.push_back(std::make_shared<const Handler>(std::move(handler)));
    return static_cast<int>(_handlers.size() - 1);
  }

  // Later calls with `id` do nothing; an unknown id is ignored.
  void remove(int id) {
    if (known(id)) _handlers[static_cast<std::size_t>(id)].reset();
  }

  // False for an unknown or removed id and for an empty handler.
  bool has_handler(int id) const { return known(id) && *_handlers[static_cast<std::size_t>(id)]; }

  // Runs the handler of `id`, when it has one.
  void call(int id, Args... args) const {
    if (!has_handler(id)) return;
    const std::shared_ptr<const Handler> running = _handlers[static_cast<std::size_t>(id)];
    (*running)(args...);
  }

 private:
  bool known(int id) const {
    return id >= 0 && static_cast<std::size_t>(id) < _handlers.size() &&
           _handlers[static_cast<std::size_t>(id)];
  }

  std::vector<std::shared_ptr<const Handler>> _handlers;
};
