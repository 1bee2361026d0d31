// The log limit: the size at which each instance's log is trimmed, stored by the
// application. The field sends what was typed; the application checks it and its refusal
// is shown as it comes.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import { errorText } from '../lib/format';
import { useT } from './texts';
import { buttonClass, inputClass } from './ui';

export function LogLimitSetting() {
  const t = useT();
  const [text, setText] = useState('');
  const [saved, setSaved] = useState<string | null>(null);
  const [note, setNote] = useState<{ text: string; bad: boolean } | null>(null);

  useEffect(() => {
    api.getLogLimitMiB().then(
      (mib) => {
        setText(String(mib));
        setSaved(String(mib));
      },
      (e) => console.error('log limit', e),
    );
  }, []);

  const save = async (e: Event) => {
    e.preventDefault();
    try {
      await api.setLogLimitMiB(text);
      const now = String(await api.getLogLimitMiB());
      setText(now);
      setSaved(now);
      setNote({ text: t('modals.about.logLimitSaved'), bad: false });
    } catch (err) {
      setNote({ text: errorText(err, t), bad: true });
    }
  };

  return (
    <form id="log-limit-setting" class="mt-4 w-full text-left" onSubmit={save}>
      <label for="log-limit" class="mb-1 block text-[11.5px] font-semibold text-muted">
        {t('modals.about.logLimit')}
      </label>
      <div class="flex gap-2">
        <input
          id="log-limit"
          type="text"
          inputMode="numeric"
          class={inputClass}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        />
        <button id="btn-log-limit-save" type="submit" class={buttonClass.secondary} disabled={saved === text.trim()}>
          {t('common.save')}
        </button>
      </div>
      <p class="mt-1 text-[11.5px] text-faint">{t('modals.about.logLimitHint')}</p>
      {note && (
        <p id="log-limit-note" class={`mt-1 text-[11.5px] ${note.bad ? 'text-bad' : 'text-muted'}`}>
          {note.text}
        </p>
      )}
    </form>
  );
}
