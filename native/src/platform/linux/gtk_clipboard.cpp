// The X11 CLIPBOARD and PRIMARY selections through GTK. GTK's selection code is asynchronous and
// bound to the thread of its main loop, so each call is posted there and the caller waits on a
// completion with a time limit. Large transfers (INCR) are GTK's business in both directions.
// While Kelo owns the CLIPBOARD, GTK serves the contents from the payload kept here; the payload
// is released when another program takes the selection.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's Status macro would shadow util::Status.
#undef Status

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clipboard.h"
#include "platform/linux/x11_selection_watch.h"

namespace kelo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The GTK target info of the text targets; items use their index.
constexpr guint kTextInfo = 0x7FFFFFFF;

constexpr const char* kNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is "
    "empty.";
constexpr const char* kUnknownError = "Unknown error while interacting with the clipboard: ";

std::string ms_text(std::chrono::milliseconds limit) {
  return std::to_string(limit.count()) + " ms";
}

// One call's result, shared by the waiting thread and the UI thread. A call still queued when the
// waiter gives up is cancelled and never runs; one already running is abandoned and its result
// dropped.
template <typename T>
struct Completion {
  enum class Stage { Queued, Running, Done, Cancelled };
  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::Queued;
  std::optional<util::Result<T>> result;

  // On the UI thread, first thing: false when the waiter has already given up.
  bool start() {
    std::lock_guard lock(mutex);
    if (stage == Stage::Cancelled) return false;
    stage = Stage::Running;
    return true;
  }
  bool abandoned() {
    std::lock_guard lock(mutex);
    return stage == Stage::Cancelled;
  }
  void finish(util::Result<T> value) {
    {
      std::lock_guard lock(mutex);
      if (stage != Stage::Running) return;
      stage = Stage::Done;
      result.emplace(std::move(value));
    }
    changed.notify_all();
  }
  // Empty when the time ran out; the call is then cancelled or abandoned.
  std::optional<util::Result<T>> wait(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    changed.wait_until(lock, deadline, [&] { return stage == Stage::Done; });
    if (stage != Stage::Done) {
      stage = Stage::Cancelled;
      return std::nullopt;
    }
    return std::move(*result);
  }
};

GtkClipboard* clipboard_for(Selection selection) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(
      display, selection == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
}

// The selection's owner window; 0 when nobody owns it, or on a display that is not X11.
WindowId selection_owner(Selection selection) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  const GdkAtom atom =
      selection == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                            gdk_x11_atom_to_xatom_for_display(display, atom));
}

// True when some client owns the selection. GTK cannot tell "nobody owns it" from "the owner
// refused", and only the first may be restored as empty.
bool selection_has_owner(Selection selection) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return true;
  return selection_owner(selection) != 0;
}

std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

// Reads the chosen targets one after the other; lives until GTK's last callback.
struct ReadAll {
  std::shared_ptr<Completion<ClipboardContents>> completion;
  GtkClipboard* clipboard;
  GtkClipboardOptions options;
  TargetChooser choose;
  std::vector<GdkAtom> targets;
  std::size_t next = 0;
  int attempts = 0;  // of the target at `next`
  std::size_t bytes = 0;
  ClipboardContents contents;

  void finish(util::Result<ClipboardContents> result) {
    completion->finish(std::move(result));
    delete this;
  }

  static void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
    auto* self = static_cast<ReadAll*>(data);
    if (self->completion->abandoned()) return self->finish(util::fail("abandoned"));
    if (count <= 0) {
      // An owner that does not list its targets may still give text.
      return gtk_clipboard_request_text(self->clipboard, &ReadAll::on_plain_text, self);
    }
    std::vector<std::string> offered;
    std::vector<GdkAtom> offered_atoms;
    for (gint i = 0; i < count; ++i) {
      std::string name = atom_name(atoms[i]);
      if (is_clipboard_meta_target(name)) continue;
      offered.push_back(std::move(name));
      offered_atoms.push_back(atoms[i]);
    }
    if (!self->choose) {
      self->targets = std::move(offered_atoms);
    } else {
      const std::vector<std::string> chosen = self->choose(offered);
      for (std::size_t i = 0; i < offered.size(); ++i) {
        if (std::find(chosen.begin(), chosen.end(), offered[i]) != chosen.end()) {
          self->targets.push_back(offered_atoms[i]);
        }
      }
    }
    if (self->targets.size() > self->options.max_targets) {
      return self->finish(util::fail("the clipboard offers " +
                                     std::to_string(self->targets.size()) + " formats, more than " +
                                     std::to_string(self->options.max_targets) + " are kept"));
    }
    self->fetch_next();
  }

  static void on_plain_text(GtkClipboard*, const gchar* text, gpointer data) {
    auto* self = static_cast<ReadAll*>(data);
    if (text == nullptr) return self->finish(util::fail("the clipboard owner offered nothing"));
    ClipboardContents contents;
    contents.items.push_back({"UTF8_STRING", "UTF8_STRING", 8, text});
    self->finish(std::move(contents));
  }

  void fetch_next() {
    if (next == targets.size()) {
      if (contents.items.empty()) return finish(util::fail("no clipboard format could be read"));
      return finish(std::move(contents));
    }
    ++attempts;
    gtk_clipboard_request_contents(clipboard, targets[next], &ReadAll::on_contents, this);
  }

  static gboolean on_retry(gpointer user) {
    auto* self = static_cast<ReadAll*>(user);
    if (self->completion->abandoned()) {
      self->finish(util::fail("abandoned"));
    } else {
      self->fetch_next();
    }
    return G_SOURCE_REMOVE;
  }

  static void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
    auto* self = static_cast<ReadAll*>(user);
    if (self->completion->abandoned()) return self->finish(util::fail("abandoned"));
    const gint length = gtk_selection_data_get_length(data);
    if (length < 0 && self->attempts < self->options.target_attempts) {
      g_timeout_add(static_cast<guint>(self->options.target_retry_pause.count()),
                    &ReadAll::on_retry, self);
      return;
    }
    const GdkAtom target = self->targets[self->next++];
    self->attempts = 0;
    // A format the owner will not convert is left out (and named); the others still make a
    // snapshot.
    if (length < 0) self->contents.unread.push_back(atom_name(target));
    if (length >= 0) {
      self->bytes += static_cast<std::size_t>(length);
      if (self->bytes > self->options.max_bytes) {
        return self->finish(util::fail("the clipboard holds more than " +
                                       std::to_string(self->options.max_bytes) + " bytes"));
      }
      const guchar* raw = gtk_selection_data_get_data(data);
      ClipboardItem item;
      item.target = atom_name(gtk_selection_data_get_target(data));
      item.type = atom_name(gtk_selection_data_get_data_type(data));
      item.format = gtk_selection_data_get_format(data);
      if (raw != nullptr) item.bytes.assign(reinterpret_cast<const char*>(raw), length);
      self->contents.items.push_back(std::move(item));
    }
    self->fetch_next();
  }
};

struct ReadText {
  std::shared_ptr<Completion<std::string>> completion;
  std::size_t max_bytes;

  static void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    auto* self = static_cast<ReadText*>(data);
    if (text == nullptr) {
      self->completion->finish(util::fail(kNotAvailable));
    } else if (std::strlen(text) > self->max_bytes) {
      self->completion->finish(util::fail(std::string(kUnknownError) + "the text is longer than " +
                                          std::to_string(self->max_bytes) + " bytes"));
    } else {
      self->completion->finish(std::string(text));
    }
    delete self;
  }
};

// What Kelo serves while it owns the CLIPBOARD.
struct Payload {
  ClipboardWrite contents;

  static void get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    const auto& contents = static_cast<Payload*>(user)->contents;
    if (info == kTextInfo) {
      if (contents.text) {
        gtk_selection_data_set_text(data, contents.text->data(),
                                    static_cast<gint>(contents.text->size()));
      }
      return;
    }
    if (info >= contents.items.size()) return;
    const ClipboardItem& item = contents.items[info];
    gtk_selection_data_set(data, gdk_atom_intern(item.type.c_str(), FALSE), item.format,
                           reinterpret_cast<const guchar*>(item.bytes.data()),
                           static_cast<gint>(item.bytes.size()));
  }
  static void clear(GtkClipboard*, gpointer user) { delete static_cast<Payload*>(user); }
};

util::Status write_on_ui(ClipboardWrite contents) {
  GtkClipboard* clipboard = clipboard_for(Selection::Clipboard);
  if (clipboard == nullptr) return util::fail(std::string(kUnknownError) + "no display");
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (contents.text) gtk_target_list_add_text_targets(list, kTextInfo);
  for (std::size_t i = 0; i < contents.items.size(); ++i) {
    gtk_target_list_add(list, gdk_atom_intern(contents.items[i].target.c_str(), FALSE), 0,
                        static_cast<guint>(i));
  }
  gint count = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  const bool storable = contents.storable;
  auto* payload = new Payload{std::move(contents)};
  const gboolean owned = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count),
                                                     &Payload::get, &Payload::clear, payload);
  // GTK hands storable contents to the clipboard manager when its main loop ends.
  if (owned && storable) gtk_clipboard_set_can_store(clipboard, table, count);
  gtk_target_table_free(table, count);
  if (!owned) {
    // GTK drops the callbacks when it could not take the selection.
    delete payload;
    return util::fail(std::string(kUnknownError) +
                      "Could not place the specified text to the clipboard");
  }
  return {};
}

class GtkClipboardBackend final : public Clipboard {
 public:
  GtkClipboardBackend(UiPoster post, GtkClipboardOptions options)
      : post_(std::move(post)), options_(options) {}

  util::Result<ClipboardContents> read(Selection selection, const TargetChooser& choose) override {
    if (on_ui_thread()) return util::fail(ui_thread_refusal());
    auto completion = std::make_shared<Completion<ClipboardContents>>();
    const auto options = options_;
    post_([completion, selection, options, choose] {
      if (!completion->start()) return;
      GtkClipboard* clipboard = clipboard_for(selection);
      if (clipboard == nullptr) return completion->finish(util::fail("no display"));
      if (!selection_has_owner(selection)) return completion->finish(ClipboardContents{});
      auto* request = new ReadAll{completion, clipboard, options, choose, {}, 0, 0, 0, {}};
      gtk_clipboard_request_targets(clipboard, &ReadAll::on_targets, request);
    });
    auto result = completion->wait(Clock::now() + options_.read_limit);
    if (!result)
      return util::fail("the clipboard owner did not answer within " +
                        ms_text(options_.read_limit));
    return std::move(*result);
  }

  util::Result<std::string> read_text(Selection selection) override {
    if (on_ui_thread()) return util::fail(ui_thread_refusal());
    auto completion = std::make_shared<Completion<std::string>>();
    const std::size_t max_bytes = options_.max_bytes;
    post_([completion, selection, max_bytes] {
      if (!completion->start()) return;
      GtkClipboard* clipboard = clipboard_for(selection);
      if (clipboard == nullptr) return completion->finish(util::fail(kNotAvailable));
      gtk_clipboard_request_text(clipboard, &ReadText::on_text,
                                 new ReadText{completion, max_bytes});
    });
    auto result = completion->wait(Clock::now() + options_.read_limit);
    if (!result) {
      return util::fail(std::string(kUnknownError) + "the clipboard owner did not answer within " +
                        ms_text(options_.read_limit));
    }
    return std::move(*result);
  }

  util::Status write(ClipboardWrite contents) override {
    if (on_ui_thread()) return write_on_ui(std::move(contents));
    return done(call_on_ui<bool>([contents = std::move(contents)]() mutable {
      return as_done(write_on_ui(std::move(contents)));
    }));
  }

  util::Status clear() override {
    auto clear_on_ui = []() -> util::Status {
      // GTK gives the selection up only while Kelo owns it.
      if (GtkClipboard* clipboard = clipboard_for(Selection::Clipboard)) {
        gtk_clipboard_clear(clipboard);
      }
      return {};
    };
    if (on_ui_thread()) return clear_on_ui();
    return done(call_on_ui<bool>([clear_on_ui] { return as_done(clear_on_ui()); }));
  }

  WindowId owner(Selection selection) override {
    if (on_ui_thread()) return selection_owner(selection);
    auto owner = call_on_ui<WindowId>(
        [selection]() -> util::Result<WindowId> { return selection_owner(selection); });
    return owner ? *owner : 0;
  }

  std::optional<std::uint64_t> owner_changes(Selection selection) override {
    x11::SelectionOwnerWatch* watch = nullptr;
    {
      std::lock_guard lock(watch_mutex_);
      if (!watch_) {
        // The toolkit's display, watched on a connection of its own.
        auto name_on_ui = []() -> util::Result<std::string> {
          GdkDisplay* display = gdk_display_get_default();
          if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return util::fail("no X display");
          return std::string(gdk_display_get_name(display));
        };
        auto name = on_ui_thread() ? name_on_ui() : call_on_ui<std::string>(name_on_ui);
        if (!name) return std::nullopt;
        watch_ = std::make_unique<x11::SelectionOwnerWatch>(*name);
      }
      watch = watch_.get();
    }
    return watch->changes(selection);
  }

 private:
  static bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }
  static std::string ui_thread_refusal() {
    return std::string(kUnknownError) + "the clipboard cannot be read on the UI thread";
  }

  static util::Result<bool> as_done(const util::Status& status) {
    if (!status) return util::fail(status.error());
    return true;
  }
  static util::Status done(const util::Result<bool>& result) {
    if (!result) return util::fail(result.error());
    return {};
  }

  // A synchronous piece of UI work, waited for within the call limit.
  template <typename T, typename Fn>
  util::Result<T> call_on_ui(Fn fn) {
    auto completion = std::make_shared<Completion<T>>();
    auto shared_fn = std::make_shared<Fn>(std::move(fn));
    post_([completion, shared_fn] {
      if (!completion->start()) return;
      completion->finish((*shared_fn)());
    });
    auto result = completion->wait(Clock::now() + options_.call_limit);
    if (!result) {
      return util::fail(std::string(kUnknownError) +
                        "the desktop event loop did not answer within " +
                        ms_text(options_.call_limit));
    }
    return std::move(*result);
  }

  UiPoster post_;
  GtkClipboardOptions options_;
  std::mutex watch_mutex_;
  std::unique_ptr<x11::SelectionOwnerWatch> watch_;  // made on first use, kept
};

}  // namespace

std::shared_ptr<Clipboard> create_gtk_clipboard(UiPoster post, GtkClipboardOptions options) {
  return std::make_shared<GtkClipboardBackend>(std::move(post), options);
}

}  // namespace kelo::platform
