// The engine mirror: the address of the release manifest the application reads its engine
// versions from, stored by the application; empty means the product's own address.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import { errorText } from '../lib/format';
import { useT } from './texts';
import { buttonClass, inputClass } from './ui';

export function MirrorSetting() {
  const t = useT();
  const [url, setUrl] = useState('');
  const [saved, setSaved] = useState<string | null>(null);
  const [note, setNote] = useState<{ text: string; bad: boolean } | null>(null);
  // Set in the application's environment, the address is not this setting's to change.
  const [override, setOverride] = useState('');

  useEffect(() => {
    api.getManifestOverride().then(
      (value) => setOverride(value ?? ''),
      (e) => console.error('manifest override', e),
    );
    api.getManifestURL().then(
      (value) => {
        setUrl(value ?? '');
        setSaved(value ?? '');
      },
      (e) => console.error('manifest address', e),
    );
  }, []);

  const save = async (e: Event) => {
    e.preventDefault();
    try {
      await api.setManifestURL(url.trim());
      setSaved(url.trim());
      setNote({ text: t('modals.about.mirrorSaved'), bad: false });
    } catch (err) {
      setNote({ text: errorText(err, t), bad: true });
    }
  };

  return (
    <form id="mirror-setting" class="mt-4 w-full text-left" onSubmit={save}>
      <label for="mirror-url" class="mb-1 block text-[11.5px] font-semibold text-muted">
        {t('modals.about.mirror')}
      </label>
      <div class="flex gap-2">
        <input
          id="mirror-url"
          type="text"
          class={inputClass}
          placeholder={t('modals.about.mirrorPlaceholder')}
          value={override || url}
          readOnly={override !== ''}
          onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)}
        />
        <button
          id="btn-mirror-save"
          type="submit"
          class={buttonClass.secondary}
          disabled={override !== '' || saved === url.trim()}
        >
          {t('common.save')}
        </button>
      </div>
      {override && (
        <p id="mirror-override" class="mt-1 text-[11.5px] text-muted">
          {t('modals.about.mirrorOverride')}
        </p>
      )}
      {note && (
        <p id="mirror-note" class={`mt-1 text-[11.5px] ${note.bad ? 'text-bad' : 'text-muted'}`}>
          {note.text}
        </p>
      )}
    </form>
  );
}
