// The port field of the new-instance and the edit dialog: checked while the user types
// (200 ms after the last change), with the range message outside 1024–65535, the name of
// our instance that holds the port, and the next free port offered in one click.
import { Check } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { Instance } from '../api/types';
import { validPort } from '../lib/engines';
import { portVerdict, type PortVerdict } from '../lib/ports';
import { useT } from './texts';
import { FieldLabel, inputClass } from './ui';

const PORT_CHECK_DELAY_MS = 200;

// The live verdict on `port`, or null while no check applies (`active` false). A failed
// check counts as free: the application checks again when it saves.
export function usePortVerdict(
  port: number,
  active: boolean,
  instances: Instance[],
  self?: string,
): PortVerdict | null {
  const [answer, setAnswer] = useState<{ port: number; free: boolean } | null>(null);
  useEffect(() => {
    if (!active || !validPort(port)) return;
    let live = true;
    const timer = setTimeout(() => {
      api.checkPort(port, self).then(
        (free) => live && setAnswer({ port, free }),
        () => live && setAnswer({ port, free: true }),
      );
    }, PORT_CHECK_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [active, port, self]);
  if (!active) return null;
  return portVerdict(port, answer?.port === port ? answer.free : undefined, instances, self);
}

// The port to offer in place of a taken one: the application's answer, asked once the
// verdict says "taken". A failed question offers nothing; the field still says "in use".
function useNextFree(port: number, verdict: PortVerdict | null, self?: string) {
  const [next, setNext] = useState<{ from: number; port: number | null } | null>(null);
  const taken = verdict?.kind === 'taken';
  useEffect(() => {
    if (!taken) return;
    let live = true;
    api.nextFreePort(port, self).then(
      (found) => live && setNext({ from: port, port: found }),
      () => live && setNext({ from: port, port: null }),
    );
    return () => {
      live = false;
    };
  }, [taken, port, self]);
  return taken && next?.from === port ? next.port : null;
}

export function PortField(props: {
  id: string;
  label: string;
  text: string;
  port: number;
  verdict: PortVerdict | null;
  rangeText: string;
  self?: string;
  disabled?: boolean;
  labelRight?: preact.ComponentChildren;
  onText: (text: string) => void;
}) {
  const t = useT();
  const { verdict } = props;
  const next = useNextFree(props.port, verdict, props.self);
  const bad = verdict?.kind === 'taken' || (verdict?.kind === 'range' && props.text !== '');

  let state: preact.ComponentChildren = props.labelRight ?? null;
  if (verdict?.kind === 'free') {
    state = (
      <span id="port-state" data-port-state="free" class="inline-flex items-center gap-1 text-[11.5px] font-medium text-ok">
        <Check size={12} />
        {t('common.free')}
      </span>
    );
  } else if (verdict?.kind === 'taken') {
    state = (
      <span id="port-state" data-port-state="taken" class="truncate pl-2 text-[11.5px] font-medium text-bad">
        {verdict.owner ? t('ports.inUseBy', { name: verdict.owner }) : t('common.inUse')}
      </span>
    );
  } else if (verdict?.kind === 'checking') {
    state = (
      <span id="port-state" data-port-state="checking" class="text-[11.5px] text-muted">
        {t('ports.checking')}
      </span>
    );
  }

  return (
    <div>
      <FieldLabel htmlFor={props.id} right={state}>
        {props.label}
      </FieldLabel>
      <input
        id={props.id}
        type="number"
        required
        disabled={props.disabled}
        aria-invalid={bad}
        class={`${inputClass} font-mono ${bad ? '!border-bad focus:!ring-bad/25' : ''}`}
        value={props.text}
        onInput={(e) => props.onText((e.currentTarget as HTMLInputElement).value)}
      />
      {verdict?.kind === 'range' && props.text !== '' && (
        <p data-port-range class="mt-1 text-[11.5px] leading-4 text-bad">
          {props.rangeText}
        </p>
      )}
      {verdict?.kind === 'taken' && next !== null && (
        <button
          type="button"
          data-port-next
          class="mt-1 text-[11.5px] font-semibold text-accent hover:underline"
          onClick={() => props.onText(String(next))}
        >
          {t('ports.useNext', { port: next })}
        </button>
      )}
    </div>
  );
}
