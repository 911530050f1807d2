// Closed secondary windows kept, hidden, with their page's web view, for the next window of
// the same page (the settings window). WebKitGTK keeps about 20 KiB of every WebKitWebView it
// ever made alive (theme widgets, signal records), and a web view moved into a new window gets
// a new shared-memory backing store without the old one being unmapped. So a window opened
// and closed again and again made the process grow for as long as it ran, whether its view
// was made anew or reused alone. Kept together, window and view cost nothing more per cycle;
// the page is reloaded each time, so it starts as a new one would.
#pragma once

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

class page_window_cache_t {
 public:
  struct window_t {
    GtkWindow* window = nullptr;
    GtkWidget* overlay = nullptr;  // the page's container in the window
    GtkWidget* content = nullptr;  // the page's web view
  };
  struct view_t {
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* manager = nullptr;
  };

  page_window_cache_t() = default;
  /// Main thread: destroys what is still kept.
  ~page_window_cache_t();
  page_window_cache_t(const page_window_cache_t&) = delete;
  page_window_cache_t& operator=(const page_window_cache_t&) = delete;

  /// Main thread: a closed window, already hidden, with its page still inside; takes the
  /// caller's reference to the window.
  void keep_window(window_t kept);
  /// Main thread: the kept window that still holds `content`, with its reference, or nulls.
  window_t take_window(GtkWidget* content);
  /// Main thread: destroys a kept window that held `content` (the caller took the page out).
  void forget_window_of(GtkWidget* content);

  /// Main thread: keeps a released page's view and manager (one reference to each) when the view
  /// sits in a kept window and no view of `path` waits yet; the page goes blank. False leaves both
  /// with the caller.
  bool park_view(const std::string& path, view_t parked);
  /// Main thread: the view parked for `path`, with its references (still in its kept window), or nulls.
  view_t take_view(const std::string& path);

  size_t kept_windows() const { return windows_.size(); }
  size_t parked_views() const { return views_.size(); }

 private:
  struct parked_view_t {
    std::string path;
    view_t view;
  };
  std::vector<window_t> windows_;
  std::vector<parked_view_t> views_;
};
