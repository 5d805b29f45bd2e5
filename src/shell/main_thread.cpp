/*
 * Posts closures to the default GLib main context as one-shot idle sources. Each closure is boxed
 * on the heap, run once by run_boxed, and deleted by delete_boxed when GLib drops the source.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace trovana::shell {

namespace {

gboolean run_boxed(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main-loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main-loop task failed\n");
  }
  // Removing the source after one run makes GLib call delete_boxed, which frees the boxed closure.
  return G_SOURCE_REMOVE;
}

void delete_boxed(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(fn)), delete_boxed);
}

// True only on the thread that currently owns the default main context.
bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace trovana::shell
