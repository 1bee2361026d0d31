// Which of the main screen's dialogs is open: at most one at a time. The shell-setup
// dialog of a browser tab is not among them, as it opens on top of the edit dialog, and
// neither is the application's own question, which it opens and closes by events.
import { useCallback, useState } from 'preact/hooks';
import type { Instance } from '../api/types';

export type Dialog =
  | { kind: 'none' }
  | { kind: 'new' }
  | { kind: 'about' }
  | { kind: 'edit' | 'connection' | 'logs' | 'delete' | 'snapshots'; instance: Instance }
  | { kind: 'upgrade'; instance: Instance; version: string };

export type DialogKind = Dialog['kind'];
export type InstanceDialogKind = Extract<Dialog, { instance: Instance }>['kind'];

// The instance the dialog of `kind` is about while that dialog is open, else null.
export function dialogInstance(dialog: Dialog, kind: InstanceDialogKind): Instance | null {
  return dialog.kind === kind ? dialog.instance : null;
}

export interface Dialogs {
  dialog: Dialog;
  open: (dialog: Dialog) => void;
  // Closes the dialog of `kind` if it is the open one: a late close of a dialog that was
  // already replaced leaves the new one open.
  close: (kind: DialogKind) => void;
}

export function useDialogs(): Dialogs {
  const [dialog, setDialog] = useState<Dialog>({ kind: 'none' });
  const close = useCallback(
    (kind: DialogKind) => setDialog((d) => (d.kind === kind ? { kind: 'none' } : d)),
    [],
  );
  return { dialog, open: setDialog, close };
}
