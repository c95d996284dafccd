// The host object the desktop shell would inject, played from a script: each
// command answers from `script.commands` and every call is recorded, so a test
// can check what the page asked for and emit back-end events on cue.
//
// An answer is {result}, {error} (the rejection text), "hold" (the call waits for
// testHost.release) or {queue: [answers]} (one per call, the last one repeating).
// A command without an answer is rejected as an unknown command would be.
//
// Runs inside the page before its scripts, so it must not close over anything.
export function installTestHost(script) {
  const answers = { ...script.commands };
  const listeners = new Map();
  const dragHandlers = new Set();
  const held = [];

  const nextAnswer = (command) => {
    const answer = answers[command];
    if (answer && Array.isArray(answer.queue)) {
      return answer.queue.length > 1 ? answer.queue.shift() : answer.queue[0];
    }
    return answer;
  };
  const settle = (answer, resolve, reject) => {
    if ('error' in answer) reject(answer.error);
    else resolve(JSON.parse(JSON.stringify(answer.result ?? null)));
  };
  const subscribe = (set, handler) => {
    set.add(handler);
    return () => set.delete(handler);
  };

  const testHost = {
    calls: [],
    opened: [],
    saved: [],
    urls: [],
    dialogs: { open: [], save: [] },
    answer(command, answer) {
      answers[command] = answer;
    },
    held: () => held.map((call) => call.command),
    release(command, answer) {
      const index = held.findIndex((call) => call.command === command);
      const [call] = held.splice(index, 1);
      settle(answer, call.resolve, call.reject);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    drag(type, paths = []) {
      for (const handler of [...dragHandlers]) handler({ type, paths });
    },
    listening: () => [...listeners].filter(([, set]) => set.size > 0).map(([event]) => event),
  };
  window.testHost = testHost;

  window.tovuHost = {
    invoke(command, args = {}) {
      testHost.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const answer = nextAnswer(command);
      return new Promise((resolve, reject) => {
        if (answer === undefined) reject(`Command ${command} not found`);
        else if (answer === 'hold') held.push({ command, resolve, reject });
        else settle(answer, resolve, reject);
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      return subscribe(listeners.get(event), handler);
    },
    openDialog(options) {
      testHost.opened.push(options);
      return Promise.resolve(testHost.dialogs.open.shift() ?? null);
    },
    saveDialog(options) {
      testHost.saved.push(options);
      return Promise.resolve(testHost.dialogs.save.shift() ?? null);
    },
    openUrl(url) {
      testHost.urls.push(url);
      return Promise.resolve(null);
    },
    assetUrl: (path) => `/media/${encodeURIComponent(path)}`,
    onFileDrag: (handler) => subscribe(dragHandlers, handler),
  };
}
