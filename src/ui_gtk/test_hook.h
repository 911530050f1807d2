// TEST-ONLY: lets an end-to-end test look into the running application's pages. It exists only
// when the environment variable TAVLIN_TEST_HOOK_SOCKET names a Unix socket path (the test
// puts it in its own private folder); without it nothing listens.
//
// Protocol, one request per connection: the client writes one line of JSON
//   {"page": "standalone.html", "body": "return document.title;"}
// and reads one line back: {"ok": true, "value": <JSON of the result>} or {"ok": false,
// "error": "..."}. "body" is run as the body of an async function in the page whose path ends
// with "/" + page (promises are awaited). {"page": ""} lists the open pages as "pages".
// {"page": ..., "snapshot": "/abs/file.png"} writes what the page's view draws to that file
// (the engine's own picture: screen dumps of an X server without compositing miss it).
#pragma once

#include <memory>
#include <string>

class gtk_ui_platform_t;
typedef struct _GSocketService GSocketService;

class gtk_test_hook_t {
 public:
  /// Main thread: the hook when TAVLIN_TEST_HOOK_SOCKET is set (and could be bound), else null.
  static std::unique_ptr<gtk_test_hook_t> from_environment(gtk_ui_platform_t& platform);

  gtk_test_hook_t(gtk_ui_platform_t& platform, const std::string& socket_path);
  /// Main thread: stops listening and removes the socket file.
  ~gtk_test_hook_t();
  gtk_test_hook_t(const gtk_test_hook_t&) = delete;
  gtk_test_hook_t& operator=(const gtk_test_hook_t&) = delete;

  bool listening() const { return service_ != nullptr; }

 private:
  gtk_ui_platform_t& platform_;
  std::string socket_path_;
  GSocketService* service_ = nullptr;
};
