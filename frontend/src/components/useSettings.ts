// The desktop settings of the header's menu (launch at login, the tray icon) as the
// application holds them: read at start-up; a change shows at once and is put back when
// the application refuses it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, browserMode } from '../api/api';
import { errorText } from '../lib/format';
import { useT } from './texts';
import type { AddToast } from './toasts';

// The toasts of one setting: switched on, switched off, refused ({error}).
interface ToggleTexts {
  on: string;
  off: string;
  error: string;
}

interface Toggle {
  read: () => Promise<boolean>;
  write: (on: boolean) => Promise<void>;
  texts: ToggleTexts;
  what: string; // for the console, when reading fails
}

function useToggle(initial: boolean, toggle: Toggle, addToast: AddToast): [boolean, (on: boolean) => void] {
  const t = useT();
  const [value, setValue] = useState(initial);
  const toggleRef = useRef(toggle);
  useEffect(() => {
    toggleRef.current.read().then(setValue, (e) => console.error(toggleRef.current.what, e));
  }, []);
  const change = async (on: boolean) => {
    const previous = value;
    setValue(on);
    try {
      await toggle.write(on);
      addToast(t(on ? toggle.texts.on : toggle.texts.off), 'info');
    } catch (e) {
      addToast(t(toggle.texts.error, { error: errorText(e, t) }), 'error');
      setValue(previous);
    }
  };
  return [value, (on) => void change(on)];
}

const LAUNCH_ON_LOGIN: Toggle = {
  read: () => api.getLaunchOnLogin(),
  write: (on) => api.setLaunchOnLogin(on),
  texts: {
    on: 'toasts.launchOnLoginEnabled',
    off: 'toasts.launchOnLoginDisabled',
    error: 'toasts.launchOnLoginError',
  },
  what: 'launch at login',
};

const MINIMIZE_TO_TRAY: Toggle = {
  read: () => api.getOpenInMenuBar(),
  write: (on) => api.setOpenInMenuBar(on),
  texts: { on: 'toasts.trayIconEnabled', off: 'toasts.trayIconDisabled', error: 'toasts.trayIconError' },
  what: 'minimize to tray',
};

export interface Settings {
  launchOnLogin: boolean;
  minimizeToTray: boolean;
  // Whether the desktop shows tray icons (not asked in a browser tab, which has no tray).
  trayAvailable: boolean;
  changeLaunchOnLogin: (on: boolean) => void;
  changeMinimizeToTray: (on: boolean) => void;
}

export function useSettings(addToast: AddToast): Settings {
  const [launchOnLogin, changeLaunchOnLogin] = useToggle(false, LAUNCH_ON_LOGIN, addToast);
  const [minimizeToTray, changeMinimizeToTray] = useToggle(true, MINIMIZE_TO_TRAY, addToast);
  const [trayAvailable, setTrayAvailable] = useState(true);
  useEffect(() => {
    if (!browserMode) api.getTrayAvailable().then(setTrayAvailable, (e) => console.error('tray', e));
  }, []);
  return { launchOnLogin, minimizeToTray, trayAvailable, changeLaunchOnLogin, changeMinimizeToTray };
}
