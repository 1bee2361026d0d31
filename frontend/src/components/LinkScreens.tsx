// The browser tab's view of its link to `kelvarion serve` (api/link.ts): the banner while
// it reconnects, and the screens that take the list's place when it cannot be used.
import { KeyRound, Power, WifiOff } from 'lucide-preact';
import { useT } from './texts';
import { Spinner } from './ui';

export function DisconnectedBanner() {
  const t = useT();
  return (
    <div
      id="link-banner"
      role="status"
      class="flex shrink-0 items-center justify-center gap-2 border-b border-warn/40 bg-warn/15 px-3 py-1.5 text-[12.5px] font-medium text-warn"
    >
      <WifiOff size={14} />
      {t('link.disconnected')}
      <Spinner size={12} />
    </div>
  );
}

function Screen(props: { id: string; icon: preact.ComponentChildren; title: string; body: string; detail?: string }) {
  return (
    <div id={props.id} class="flex h-full flex-col items-center justify-center gap-3 px-8 text-center">
      <span class="flex h-12 w-12 items-center justify-center rounded-full bg-raised text-muted">{props.icon}</span>
      <h1 class="text-[18px] font-semibold tracking-tight">{props.title}</h1>
      <p class="max-w-md text-[13.5px]">{props.body}</p>
      {props.detail && <p class="max-w-md text-[12px] text-muted">{props.detail}</p>}
    </div>
  );
}

// Rendered with backticks as code: the command the user typed.
function withCode(text: string) {
  return text.split('`').map((part, i) => (i % 2 === 1 ? <code class="rounded bg-raised px-1 font-mono text-[12.5px]">{part}</code> : part));
}

export function NotAuthorisedScreen() {
  const t = useT();
  return (
    <div id="not-authorised" class="flex h-full flex-col items-center justify-center gap-3 px-8 text-center">
      <span class="flex h-12 w-12 items-center justify-center rounded-full bg-raised text-muted">
        <KeyRound size={22} />
      </span>
      <h1 class="text-[18px] font-semibold tracking-tight">{t('link.notAuthorisedTitle')}</h1>
      <p class="max-w-md text-[13.5px]">{withCode(t('link.notAuthorisedBody'))}</p>
      <p class="max-w-md text-[12px] text-muted">{t('link.notAuthorisedDetail')}</p>
    </div>
  );
}

export function QuitScreen() {
  const t = useT();
  return <Screen id="quit-screen" icon={<Power size={22} />} title={t('link.quitTitle')} body={t('link.quitBody')} />;
}
