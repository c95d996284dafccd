/*
 * Plays the source side of an XDND drag on an X connection of its own, so that a window under test
 * receives a drop as from another program. xdnd_drop finds the target window, takes the drag's
 * selection, announces the drag and its position, and then lets the target's messages drive the
 * rest: its status leads to a drop or a leave, and its finished message ends the exchange.
 * Requests for the data are answered from the same loop.
 */
#include "desktop/shell/test_xdnd.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace tovu::desktop::shell::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The newest protocol version spoken here; a target with a lower one is addressed in its own.
constexpr long kXdndVersion = 5;

struct Atoms {
  explicit Atoms(Display* d)
      : aware(XInternAtom(d, "XdndAware", False)),
        selection(XInternAtom(d, "XdndSelection", False)),
        enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)),
        leave(XInternAtom(d, "XdndLeave", False)),
        drop(XInternAtom(d, "XdndDrop", False)),
        finished(XInternAtom(d, "XdndFinished", False)),
        copy(XInternAtom(d, "XdndActionCopy", False)),
        uri_list(XInternAtom(d, "text/uri-list", False)),
        targets(XInternAtom(d, "TARGETS", False)) {}
  Atom aware, selection, enter, position, status, leave, drop, finished, copy, uri_list, targets;
};

// The next event, waiting until `deadline`; false when none came.
bool next_event(Display* d, XEvent& event, Clock::time_point deadline) {
  // Xlib may already have read events into its queue, where poll() on the socket would not see
  // them, so the queue is checked before each wait.
  while (!XPending(d)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  XNextEvent(d, &event);
  return true;
}

// A time stamp from the server, which owning a selection needs: the time of a
// change to a property of our own window.
Time server_time(Display* d, Window own) {
  // Appending zero bytes leaves the property's content alone but still raises a PropertyNotify.
  // The caller must have selected PropertyChangeMask on `own`, or none arrives and the wait runs
  // its full 5 seconds.
  XChangeProperty(d, own, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (next_event(d, event, deadline)) {
    if (event.type == PropertyNotify && event.xproperty.window == own) return event.xproperty.time;
  }
  return CurrentTime;
}

// The window under (x, y) that takes drops, and its protocol version.
std::pair<Window, long> drop_window_at(Display* d, const Atoms& atoms, int x, int y) {
  const Window root = DefaultRootWindow(d);
  Window inside = root;
  // Each round goes one level down to the child under the point, because a window manager may have
  // put the program's window inside a frame of its own. The first window with XdndAware ends the
  // search.
  for (int depth = 0; depth < 32; ++depth) {
    Window child = None;
    int cx = 0, cy = 0;
    if (!XTranslateCoordinates(d, root, inside, x, y, &cx, &cy, &child) || child == None) break;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool aware = XGetWindowProperty(d, child, atoms.aware, 0, 1, False, XA_ATOM, &type,
                                          &format, &count, &after, &data) == Success &&
                       data && count == 1 && format == 32;
    // Xlib returns format 32 items as longs, also where a long has 64 bits, hence the cast.
    const long version = aware ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : 0;
    if (data) XFree(data);
    if (aware) return {child, version};
    inside = child;
  }
  return {None, 0};
}

// `values` may hold at most five entries, the size of a format 32 message; those not given stay
// zero. With an empty event mask the message goes to the client that created `to`.
void send_message(Display* d, Window to, Atom type, std::initializer_list<long> values) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = d;
  event.xclient.window = to;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  int i = 0;
  for (long v : values) event.xclient.data.l[i++] = v;
  XSendEvent(d, to, False, NoEventMask, &event);
  XFlush(d);
}

// Hands the dropped list (or the list of what is offered) to whoever asks.
void answer_request(Display* d, const Atoms& atoms, const XSelectionRequestEvent& request,
                    const std::string& list) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = d;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  // None tells the requestor that the conversion was refused, and it stays so for a target other
  // than the two below.
  reply.xselection.property = None;
  // Old clients may name no property; by convention the target's atom then serves as one.
  const Atom property = request.property != None ? request.property : request.target;
  if (request.target == atoms.uri_list) {
    XChangeProperty(d, request.requestor, property, atoms.uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()),
                    static_cast<int>(list.size()));
    reply.xselection.property = property;
  } else if (request.target == atoms.targets) {
    const Atom offered[] = {atoms.targets, atoms.uri_list};
    // The length counts items of the given format: two atoms here, but bytes for the list above.
    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered), 2);
    reply.xselection.property = property;
  }
  XSendEvent(d, request.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

}  // namespace

// Returns an empty string when the drop went through, otherwise a sentence saying what stopped it.
std::string xdnd_drop(const std::string& display, int x, int y,
                      const std::vector<std::string>& uris) {
  // Closing the connection also destroys the source window, which covers the early returns.
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(display.c_str()),
                                                         XCloseDisplay);
  Display* d = connection.get();
  if (!d) return "cannot open display " + display;
  const Atoms atoms(d);
  const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Must come before server_time, which waits for a property event on this window.
  XSelectInput(d, source, PropertyChangeMask);
  const Time time = server_time(d, source);

  auto [target, version] = drop_window_at(d, atoms, x, y);
  if (target == None) return "no window takes drops at that point";
  version = std::min(version, kXdndVersion);
  XSetSelectionOwner(d, atoms.selection, source, time);
  // Taking a selection reports no failure of its own, so the owner is read back. It is owned
  // before the enter message because the target may ask for the data from then on.
  if (XGetSelectionOwner(d, atoms.selection) != source) return "cannot own the drag's selection";

  std::string list;
  for (const std::string& uri : uris) list += uri + "\r\n";
  const long source_id = static_cast<long>(source);
  // The version sits in the top byte, so 5 becomes 0x05000000. The lowest bit stays 0: there are
  // no more than three types, and they are in the message itself.
  send_message(d, target, atoms.enter,
               {source_id, version << 24, static_cast<long>(atoms.uri_list), 0, 0});
  // The root position is packed into one value, x in the upper half: (100, 50) becomes 100 * 65536
  // + 50 = 6553650.
  send_message(
      d, target, atoms.position,
      {source_id, 0, (long{x} << 16) | y, static_cast<long>(time), static_cast<long>(atoms.copy)});

  bool dropped = false;
  std::string outcome = "the window did not answer";
  // One limit of 20 seconds covers the whole exchange, not each message.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  XEvent event;
  while (next_event(d, event, deadline)) {
    // The target may ask for the list before or after the drop, so requests are served at any
    // point of the loop.
    if (event.type == SelectionRequest) {
      answer_request(d, atoms, event.xselectionrequest, list);
      continue;
    }
    if (event.type != ClientMessage) continue;
    const auto& message = event.xclient;
    // A target may send several status messages; `dropped` keeps a later one from causing a second
    // drop.
    if (message.message_type == atoms.status && !dropped) {
      // Bit 0 says whether the target would accept a drop at this position.
      if (!(message.data.l[1] & 1)) {
        send_message(d, target, atoms.leave, {source_id, 0, 0, 0, 0});
        outcome = "the window refused the drag";
        break;
      }
      send_message(d, target, atoms.drop, {source_id, 0, static_cast<long>(time), 0, 0});
      dropped = true;
    } else if (message.message_type == atoms.finished) {
      // The success bit exists only from version 5 on, so a finished message from an older target
      // counts as success.
      outcome = version < 5 || (message.data.l[1] & 1) ? "" : "the window refused the drop";
      break;
    }
  }
  XDestroyWindow(d, source);
  return outcome;
}

}  // namespace tovu::desktop::shell::testing
