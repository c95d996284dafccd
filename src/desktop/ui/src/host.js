// The page reaches the desktop back-end only through the one host object that
// the desktop shell injects as `window.tovuHost` before any page script runs.
// Its members, and the contract the shell keeps for each:
//
// A path is a text the page hands back unchanged to reach the same file. A path
// whose bytes are not UTF-8 (Linux allows such file names) comes as a file URI
// ("file:///" and the percent-encoded bytes); displayPath() in format.js makes
// any path readable.
//
//   invoke(command, args) -> Promise
//     Runs the named back-end command with `args` (a plain JSON object, {} when
//     the command takes none). Resolves with the command's JSON result (null when
//     it returns nothing); rejects with the command's error text (a string).
//
//   listen(event, handler) -> unlisten()
//     Calls handler(payload) with the event's JSON payload each time the back-end
//     emits the named event ("job:progress", "model:done", ...). The returned
//     function stops the calls; calling it again does nothing.
//
//   openDialog({multiple, filters: [{name, extensions}]}) -> Promise
//     The native open-file dialog. Resolves with the chosen path (string), a list
//     of paths when `multiple` is true, or null when nothing was chosen.
//
//   saveDialog({defaultPath}) -> Promise
//     The native save-file dialog, proposing `defaultPath` (a file name).
//     Resolves with the chosen path, or null when nothing was chosen.
//
//   openUrl(url) -> Promise
//     Opens an https address in the default browser. Resolves with null; rejects
//     with an error text.
//
//   assetUrl(path) -> string
//     The URL through which the page may load the local file `path` as media
//     (the window's asset protocol).
//
//   onFileDrag(handler) -> unlisten()
//     Calls handler({type, paths}) for files dragged over the window: type
//     "enter" when a drag comes in, "leave" when it goes out or is abandoned,
//     "drop" when files are dropped; `paths` lists the dropped file paths
//     ([] for enter and leave).

export function getHost() {
  const host = window.tovuHost;
  if (!host) throw new Error('the desktop host object is missing');
  return host;
}

// A rejection carries the back-end's text; anything else is shown by its message.
export function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}
