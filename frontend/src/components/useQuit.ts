// Quitting from the page (the Quit button, Ctrl+Q): the application asks its question when
// something runs. Over the bridge, a quit that goes ahead ends `serve`; `quitAsked` then
// tells the page that the disconnect that follows is the end, not a failure.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, browserMode, link } from '../api/api';

export function useQuit(): { quitAsked: boolean; quit: () => void } {
  const [quitAsked, setQuitAsked] = useState(false);

  const quit = async () => {
    setQuitAsked(true);
    try {
      await api.confirmAndQuit();
      if (browserMode && !(await api.isQuitting())) setQuitAsked(false);
    } catch (e) {
      if (link.state === 'connected') {
        setQuitAsked(false);
        console.error('quit', e);
      }
    }
  };
  const quitRef = useRef(quit);
  quitRef.current = quit;

  // Page-wide keys, and no browser context menu of its own.
  useEffect(() => {
    const onContext = (e: MouseEvent) => e.preventDefault();
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === 'q' || e.key === 'Q')) {
        e.preventDefault();
        void quitRef.current();
      }
    };
    document.addEventListener('contextmenu', onContext);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('contextmenu', onContext);
      document.removeEventListener('keydown', onKey);
    };
  }, []);

  return { quitAsked, quit: () => void quit() };
}
