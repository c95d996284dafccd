import { useLayoutEffect, useRef } from 'preact/hooks';

// The box of each overlay, by the name AppShell gives the one on top.
const OVERLAY_BOXES = { wizard: '.wz-box', update: '.update-card', settings: '.st-box' };

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter(
    (el) => !el.disabled && el.getClientRects().length > 0,
  );
}

// Keeps the keyboard inside the overlay on top (`top` names it; null when
// none is open): the views render what lies behind it inert, Tab and Shift+Tab
// go round its own controls, Escape calls `onEscape(top)`, and once no overlay
// is open the focus goes back where it was before the first one opened.
//
// A layout effect: it runs before the browser takes the focus off the control
// that has just become inert, so that control is the one to come back to.
export function useOverlayFocus(top, onEscape) {
  const returnTo = useRef(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useLayoutEffect(() => {
    if (!top) {
      const previous = returnTo.current;
      returnTo.current = null;
      if (previous?.isConnected) previous.focus();
      return undefined;
    }
    if (!returnTo.current) returnTo.current = document.activeElement;
    const box = document.querySelector(OVERLAY_BOXES[top]);
    if (!box) return undefined;
    box.focus();

    const onKey = (event) => {
      if (event.key === 'Escape') {
        escape.current(top);
        return;
      }
      // WebKitGTK may name Shift+Tab "Unidentified" (the keymap's shifted Tab
      // is ISO_Left_Tab or nothing); the key itself is still Tab.
      const tab = event.key === 'Tab' || event.code === 'Tab';
      if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      const all = focusables(box);
      if (all.length === 0) {
        box.focus();
        return;
      }
      const at = all.indexOf(document.activeElement);
      const last = all.length - 1;
      let next;
      if (event.shiftKey) next = at <= 0 ? last : at - 1;
      else next = at === -1 || at === last ? 0 : at + 1;
      // Moved by the keyboard, so it shows its ring, also after a click
      // opened the overlay (the web view would take the move as the page's).
      all[next].focus({ focusVisible: true });
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [top]);
}
