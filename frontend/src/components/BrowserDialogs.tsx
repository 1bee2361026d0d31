// What a browser tab shows instead of acting on the serving machine's desktop: the shell
// setup for a terminal, the data folder's path, and the application's questions (the
// quit confirmation) that the window would ask in a native dialog.
import { Check, Copy, FolderOpen, SquareTerminal } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { Instance, Question } from '../api/types';
import { connectionValues, masked, shellSetup } from '../lib/connection';
import { errorText } from '../lib/format';
import { useT } from './texts';
import { buttonClass, CloseButton, copyText, Modal, useFlash } from './ui';

export type ShellTarget = { kind: 'terminal' | 'folder'; instance: Instance };

export function ShellSetupDialog({ target, onClose }: { target: ShellTarget | null; onClose: () => void }) {
  const t = useT();
  const [text, setText] = useState(''); // what is copied
  const [shown, setShown] = useState(''); // what is shown: the password masked
  const [note, setNote] = useState<string | null>(null);
  const [copied, flash] = useFlash();

  useEffect(() => {
    setText('');
    setShown('');
    setNote(null);
    if (!target) return;
    const { instance } = target;
    if (target.kind === 'folder') {
      setText(instance.data_dir);
      setShown(instance.data_dir);
      return;
    }
    let live = true;
    void (async () => {
      const details = await api.connectionDetails(instance.id).catch(() => null);
      let bin = '';
      try {
        bin = await api.engineBinFolder(instance.id);
      } catch (e) {
        if (live) setNote(t('modals.shell.binMissing', { error: errorText(e, t) }));
      }
      if (!live) return;
      const v = connectionValues(instance, details);
      setText(shellSetup(instance.engine, bin, v));
      setShown(shellSetup(instance.engine, bin, masked(v)));
    })();
    return () => {
      live = false;
    };
  }, [target]);

  if (!target) return null;
  const terminal = target.kind === 'terminal';
  const title = terminal ? t('modals.shell.terminalTitle') : t('modals.shell.folderTitle');
  return (
    <Modal onClose={onClose} width={560} label={title} id="dialog-shell-setup" initialFocus="#btn-copy-shell-setup">
      <div class="flex items-center gap-3 border-b border-line px-5 py-3.5">
        {terminal ? <SquareTerminal size={18} class="text-accent" /> : <FolderOpen size={18} class="text-accent" />}
        <div class="min-w-0 flex-1">
          <h2 class="text-[15px] font-semibold">{title}</h2>
          <p class="truncate text-[11.5px] text-muted">{target.instance.name}</p>
        </div>
        <CloseButton label={t('common.close')} onClick={onClose} />
      </div>
      <div class="flex flex-col gap-3 px-5 py-4">
        <p class="text-[12.5px] text-muted">
          {terminal ? t('modals.shell.terminalHint') : t('modals.shell.folderHint', { name: target.instance.name })}
        </p>
        <pre
          id="shell-setup-text"
          class="selectable scroll-thin overflow-x-auto rounded-lg border border-line bg-bg px-3 py-2.5 font-mono text-[11.5px] leading-5 whitespace-pre"
        >
          {shown}
        </pre>
        {note && <p class="text-[12px] text-amber-700 dark:text-amber-400">{note}</p>}
      </div>
      <div class="flex justify-end gap-2 border-t border-line bg-bg/40 px-5 py-3">
        <button type="button" class={buttonClass.secondary} onClick={onClose}>
          {t('common.close')}
        </button>
        <button
          id="btn-copy-shell-setup"
          type="button"
          class={buttonClass.primary}
          disabled={!text}
          onClick={() => copyText(text).then(() => flash('copied'), (e) => console.error('copy', e))}
        >
          {copied ? <Check size={13} /> : <Copy size={13} />}
          {copied ? t('modals.shell.copied') : terminal ? t('modals.shell.copyShellSetup') : t('modals.shell.copyPath')}
        </button>
      </div>
    </Modal>
  );
}

// The application's question, with its own buttons in its order; closing it any other way
// (Escape, the backdrop, ×) is the cancel button, as in the window.
export function QuestionDialog({ question, onAnswer }: { question: Question | null; onAnswer: (text: string) => void }) {
  const t = useT();
  if (!question) return null;
  const cancel = () => onAnswer(question.cancel_button);
  return (
    <Modal
      onClose={cancel}
      width={440}
      label={question.title}
      id="dialog-question"
      layer="z-[60]"
      initialFocus="[data-default-button]"
    >
      <div class="flex items-start justify-between gap-3 px-5 pt-4">
        <h2 class="text-[15px] font-semibold">{question.title}</h2>
        <CloseButton label={t('modals.question.closeDialog')} onClick={cancel} />
      </div>
      <p id="question-message" class="px-5 pt-2 pb-4 text-[13px] leading-5 whitespace-pre-line">
        {question.message.trim()}
      </p>
      <div class="flex flex-row-reverse justify-start gap-2 border-t border-line bg-bg/40 px-5 py-3">
        {question.buttons.map((b) => (
          <button
            key={b}
            type="button"
            data-default-button={b === question.default_button ? '' : undefined}
            class={b === question.cancel_button ? buttonClass.secondary : buttonClass.danger}
            onClick={() => onAnswer(b)}
          >
            {b}
          </button>
        ))}
      </div>
    </Modal>
  );
}
