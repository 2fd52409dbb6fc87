// A drag source written on Xlib that drags as Chromium does on X11 (the kd_gui_helper mode
// drag-like-chromium): a picture of a web page, offered under Chromium's targets, sent with its
// XDND messages, to the window its own window finder names.
//
// What matters is how Chromium finds the window under the pointer. It keeps a cache of the window
// tree, built when the drag begins: positions and sizes follow the windows (it hears their
// ConfigureNotify), but the bounding and input shapes are those read when the drag began, and
// change only when a ShapeNotify says so. A window without a shape of its own has its size as its
// shape, and resizing it sends no ShapeNotify: a window that grows under the drag keeps, for the
// finder, the shape of its old size, and a point in the part it grew by belongs to the window
// beneath. The finder walks the tree from the top: a mapped window takes the point when its
// rectangle and both shapes hold it; its children are tried first, the topmost first; it answers
// the innermost window with a WM_NAME. That window, when XdndAware, is the target.
//
// The sequence: XdndEnter (version 5, the types in XdndTypeList), one XdndPosition at a time (the
// next waits for the XdndStatus of the last; the newest pointer position is sent then), XdndLeave
// when the finder names another window, on release XdndDrop to a target whose last status
// accepted (after that status has come), else XdndLeave. Targets: text/x-moz-url (UTF-16),
// UTF8_STRING, STRING, TEXT and text/plain (the address), text/html (UTF-16 with a byte-order
// mark, the page's markup of the picture), and application/octet-stream, XdndDirectSave0,
// chromium/x-renderer-taint and chromium/x-drag-id, which this source offers but does not give.
//
// STATUS lines: "ready", "drag-begin", "enter <window>", "leave <window>", "drop <window>",
// "finished <window> <accepted 0|1>", "drag-failed", "drag-end" (windows in hexadecimal).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

// A named namespace: the helper is built as one unit with helper.cpp.
namespace xdnd_source {

std::string g_status;

void status(const std::string& line) {
  std::ofstream out(g_status, std::ios::app);
  out << line << "\n";
}

std::string hex(Window w) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%lx", w);
  return buffer;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Shapes {
  std::vector<XRectangle> bounding, input;
};

bool holds(const std::vector<XRectangle>& rects, int x, int y) {
  for (const XRectangle& r : rects) {
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
  }
  return false;
}

std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string bytes_of(const std::u16string& text, bool byte_order_mark) {
  std::string out;
  if (byte_order_mark) out += "\xff\xfe";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

class BrowserDrag {
 public:
  BrowserDrag(Display* d, std::string url, std::string html) : d_(d), url_(std::move(url)), html_(std::move(html)) {
    int error_base = 0;
    XShapeQueryExtension(d_, &shape_event_, &error_base);
    for (const char* name :
         {"text/x-moz-url", "UTF8_STRING", "STRING", "TEXT", "text/plain", "XdndDirectSave0",
          "application/octet-stream", "chromium/x-renderer-taint", "text/html", "chromium/x-drag-id"}) {
      types_.push_back(atom(name));
    }
  }

  int run(int x, int y) {
    const Window root = DefaultRootWindow(d_);
    XSetWindowAttributes attributes{};
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    source_ = XCreateWindow(d_, root, x, y, 120, 120, 0, CopyFromParent, InputOutput, CopyFromParent, CWEventMask,
                            &attributes);
    const std::string title = "kd-drag-source";
    XStoreName(d_, source_, title.c_str());
    XChangeProperty(d_, source_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(d_, source_, &hints);
    XMapWindow(d_, source_);
    XFlush(d_);
    for (;;) {
      if (XPending(d_) == 0) {
        if (!wait_for_events()) continue;
      }
      XEvent event;
      XNextEvent(d_, &event);
      if (!handle(event)) return 0;
    }
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // Waits for the display; gives up on the drop after ten seconds without its XdndFinished.
  bool wait_for_events() {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d_), &fds);
    timeval limit{1, 0};
    select(ConnectionNumber(d_) + 1, &fds, nullptr, nullptr, &limit);
    if (dropped_ && std::chrono::steady_clock::now() - dropped_at_ > std::chrono::seconds(10)) {
      status("drag-failed no XdndFinished");
      end();
    }
    return XPending(d_) > 0;
  }

  bool handle(XEvent& event) {
    if (event.type == MapNotify && event.xmap.window == source_) {
      status("ready");
    } else if (event.type == ButtonPress && event.xbutton.button == Button1 && !dragging_) {
      begin(event.xbutton.time);
      move(event.xbutton.x_root, event.xbutton.y_root, event.xbutton.time);
    } else if (event.type == MotionNotify && dragging_ && !released_) {
      XEvent latest = event;
      while (XCheckTypedWindowEvent(d_, source_, MotionNotify, &latest)) {
      }
      move(latest.xmotion.x_root, latest.xmotion.y_root, latest.xmotion.time);
    } else if (event.type == ButtonRelease && event.xbutton.button == Button1 && dragging_ && !released_) {
      released_ = true;
      release_time_ = event.xbutton.time;
      XUngrabPointer(d_, event.xbutton.time);
      if (!waiting_) finish_release();
    } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus")) {
      on_status(event.xclient);
    } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
      if (dropped_) {
        status("finished " + hex(static_cast<Window>(event.xclient.data.l[0])) + " " +
               std::to_string(event.xclient.data.l[1] & 1));
        end();
      }
    } else if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    } else if (event.type == shape_event_ + ShapeNotify) {
      // The one way the finder learns of a new shape.
      auto* notice = reinterpret_cast<XShapeEvent*>(&event);
      read_shapes(notice->window);
    }
    return !ended_;
  }

  void begin(Time time) {
    dragging_ = true;
    XGrabPointer(d_, source_, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, None, None,
                 time);
    XSetSelectionOwner(d_, atom("XdndSelection"), source_, time);
    XChangeProperty(d_, source_, atom("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(types_.data()), static_cast<int>(types_.size()));
    const std::vector<Atom> actions{atom("XdndActionCopy"), atom("XdndActionMove"), atom("XdndActionLink")};
    XChangeProperty(d_, source_, atom("XdndActionList"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(actions.data()), static_cast<int>(actions.size()));
    // The cache of the finder: every window's shapes as they are now.
    shapes_.clear();
    cache_tree(DefaultRootWindow(d_));
    status("drag-begin");
  }

  void cache_tree(Window w) {
    read_shapes(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) cache_tree(children[i]);
    if (children != nullptr) XFree(children);
  }

  void read_shapes(Window w) {
    XShapeSelectInput(d_, w, ShapeNotifyMask);
    Shapes s;
    for (int kind : {ShapeBounding, ShapeInput}) {
      int count = 0, ordering = 0;
      XRectangle* rects = XShapeGetRectangles(d_, w, kind, &count, &ordering);
      std::vector<XRectangle>& into = kind == ShapeBounding ? s.bounding : s.input;
      if (rects != nullptr) {
        into.assign(rects, rects + count);
        XFree(rects);
      }
    }
    shapes_[w] = std::move(s);
  }

  // The window the finder names at (x, y) of `w`'s parent: positions and sizes as they are now,
  // shapes as cached.
  Window window_at(Window w, int x, int y) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return None;
    const int left = a.x, top = a.y, width = a.width + 2 * a.border_width, height = a.height + 2 * a.border_width;
    if (x < left || y < top || x >= left + width || y >= top + height) return None;
    x -= left;
    y -= top;
    if (!shapes_.contains(w)) read_shapes(w);  // a window made after the drag began
    const Shapes& s = shapes_[w];
    if (!holds(s.bounding, x, y) || !holds(s.input, x, y)) return None;
    if (w == source_) return w;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = None;
    if (XQueryTree(d_, w, &root, &parent, &children, &n)) {
      for (unsigned i = n; i > 0 && found == None; --i) found = window_at(children[i - 1], x, y);
      if (children != nullptr) XFree(children);
    }
    if (found != None) return found;
    XTextProperty name{};
    const bool named = XGetWMName(d_, w, &name) != 0;
    if (name.value != nullptr) XFree(name.value);
    return named ? w : None;
  }

  // The XDND target under the root point: the named window when it is XdndAware (or its proxy).
  Window target_at(int x, int y) {
    const Window root = DefaultRootWindow(d_);
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = None;
    if (XQueryTree(d_, root, &root_return, &parent, &children, &n)) {
      for (unsigned i = n; i > 0 && found == None; --i) found = window_at(children[i - 1], x, y);
      if (children != nullptr) XFree(children);
    }
    if (found == None || found == source_) return None;  // over its own window: no drop
    if (auto proxy = window_property(found, "XdndProxy")) return *proxy;
    version_ = 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, found, atom("XdndAware"), 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (count == 1 && format == 32) version_ = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return version_ >= 3 ? found : None;
  }

  std::optional<Window> window_property(Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Window> out;
    if (XGetWindowProperty(d_, w, atom(name), 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (count == 1 && format == 32) out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return out;
  }

  void send(Window to, const char* message, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = to;
    event.xclient.message_type = atom(message);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source_);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(d_, to, False, NoEventMask, &event);
    XFlush(d_);
  }

  void move(int x, int y, Time time) {
    const Window now = target_at(x, y);
    if (now != target_) {
      if (target_ != None) {
        send(target_, "XdndLeave", 0, 0, 0, 0);
        status("leave " + hex(target_));
      }
      target_ = now;
      accepted_ = false;
      waiting_ = false;
      if (target_ != None) {
        const long version = std::min(version_, 5);
        send(target_, "XdndEnter", (version << 24) | 1, static_cast<long>(types_[0]), static_cast<long>(types_[1]),
             static_cast<long>(types_[2]));
        status("enter " + hex(target_));
      }
    }
    if (target_ == None) return;
    pending_ = {x, y, time};
    if (!waiting_) send_position();
  }

  void send_position() {
    if (!pending_) return;
    auto [x, y, time] = *pending_;
    pending_.reset();
    waiting_ = true;
    send(target_, "XdndPosition", 0, (static_cast<long>(x) << 16) | (y & 0xffff), static_cast<long>(time),
         static_cast<long>(atom("XdndActionCopy")));
  }

  void on_status(const XClientMessageEvent& message) {
    if (static_cast<Window>(message.data.l[0]) != target_) return;
    waiting_ = false;
    accepted_ = (message.data.l[1] & 1) != 0;
    if (released_) {
      finish_release();
    } else {
      send_position();
    }
  }

  void finish_release() {
    if (dropped_ || ended_) return;
    if (target_ != None && accepted_) {
      send(target_, "XdndDrop", 0, static_cast<long>(release_time_), 0, 0);
      status("drop " + hex(target_));
      dropped_ = true;
      dropped_at_ = std::chrono::steady_clock::now();
      return;
    }
    if (target_ != None) {
      send(target_, "XdndLeave", 0, 0, 0, 0);
      status("leave " + hex(target_));
    }
    status("drag-failed");
    end();
  }

  void end() {
    status("drag-end");
    ended_ = true;
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    const Atom property = request.property != None ? request.property : request.target;
    auto put = [&](Atom type, const std::string& bytes) {
      XChangeProperty(d_, request.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      reply.xselection.property = property;
    };
    if (request.selection == atom("XdndSelection")) {
      if (request.target == atom("TARGETS")) {
        std::vector<Atom> offered = types_;
        offered.push_back(atom("TARGETS"));
        XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        reply.xselection.property = property;
      } else if (request.target == atom("text/x-moz-url")) {
        put(request.target, bytes_of(utf16(url_ + "\n" + url_), false));
      } else if (request.target == atom("text/html")) {
        put(request.target, bytes_of(utf16(html_), true));
      } else if (request.target == atom("UTF8_STRING") || request.target == atom("text/plain") ||
                 request.target == atom("STRING") || request.target == atom("TEXT")) {
        put(request.target == atom("TEXT") ? XA_STRING : request.target, url_);
      }
    }
    XSendEvent(d_, request.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  Display* d_;
  std::string url_, html_;
  int shape_event_ = 0;
  std::vector<Atom> types_;
  Window source_ = None;
  std::map<Window, Shapes> shapes_;
  bool dragging_ = false, released_ = false, waiting_ = false, accepted_ = false, dropped_ = false, ended_ = false;
  Window target_ = None;
  int version_ = 0;
  Time release_time_ = CurrentTime;
  std::optional<std::tuple<int, int, Time>> pending_;
  std::chrono::steady_clock::time_point dropped_at_;
};

}  // namespace xdnd_source

// The helper's drag-like-chromium mode: the markup in the file `html_file`, the address `url`.
int browser_drag(const std::string& url, const std::string& html_file, int x, int y, const std::string& status_path) {
  using xdnd_source::BrowserDrag;
  xdnd_source::g_status = status_path;
  std::ifstream in(html_file, std::ios::binary);
  if (!in) {
    xdnd_source::status("error unreadable file");
    return 1;
  }
  std::stringstream html;
  html << in.rdbuf();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    xdnd_source::status("error no display");
    return 1;
  }
  XSetErrorHandler(xdnd_source::ignore_errors);
  BrowserDrag drag(d, url, html.str());
  const int result = drag.run(x, y);
  XCloseDisplay(d);
  return result;
}
