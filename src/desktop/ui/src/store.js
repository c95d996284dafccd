import { useEffect, useState } from 'preact/hooks';

// A plain state object that operations read and change synchronously, so a
// sequence of awaits always sees the values as they stand; views re-render on
// every change.
export function createStore(initial) {
  let state = initial;
  const subscribers = new Set();
  return {
    get: () => state,
    set(patch) {
      state = { ...state, ...patch };
      for (const notify of subscribers) notify(state);
    },
    subscribe(notify) {
      subscribers.add(notify);
      return () => subscribers.delete(notify);
    },
  };
}

export function useStore(store) {
  const [state, setState] = useState(store.get());
  useEffect(() => {
    const unsubscribe = store.subscribe(setState);
    setState(store.get()); // a change made before this effect ran
    return unsubscribe;
  }, [store]);
  return state;
}
