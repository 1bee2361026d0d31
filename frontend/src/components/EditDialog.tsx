// The edit dialog: name, port and password of one instance, its URI, and shortcuts.
import { Check, Copy, FolderOpen, KeyRound, ScrollText, SquareTerminal, Trash2 } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/api';
import type { Instance } from '../api/types';
import { maskURI, withPort } from '../lib/connection';
import { validPort } from '../lib/engines';
import { explainError } from '../lib/errors';
import { failureMessage } from '../lib/format';
import { generatePassword, passwordProblem } from '../lib/password';
import { parsePort } from '../lib/ports';
import { PortField, usePortVerdict } from './PortField';
import { SettingsPanel } from './SettingsPanel';
import { useT } from './texts';
import {
  buttonClass,
  CloseButton,
  copyText,
  EngineBadge,
  ErrorBanner,
  FieldLabel,
  inputClass,
  Modal,
  Spinner,
  useFlash,
} from './ui';
import { forgetConnection, useConnection } from './useConnection';

export function EditDialog({
  instance,
  instances,
  onClose,
  onUpdated,
  onOpenLogs,
  onDelete,
  onTerminal,
  onFolder,
}: {
  instance: Instance | null;
  instances: Instance[];
  onClose: () => void;
  onUpdated: () => void;
  onOpenLogs: (instance: Instance) => void;
  onDelete: (instance: Instance) => void;
  onTerminal: (instance: Instance) => void;
  onFolder: (instance: Instance) => void;
}) {
  const t = useT();
  const [name, setName] = useState('');
  const [port, setPort] = useState(0);
  const [portText, setPortText] = useState('');
  const [password, setPassword] = useState(''); // "" keeps the current one
  const [showPassword, setShowPassword] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, flash] = useFlash();
  const [tab, setTab] = useState<'general' | 'settings'>('general');

  useEffect(() => {
    setName(instance?.name ?? '');
    setPort(instance?.port ?? 0);
    setPortText(instance?.port ? String(instance.port) : '');
    setPassword('');
    setShowPassword(false);
    setError(null);
    setSaving(false);
  }, [instance]);

  const running = instance?.status === 'running';
  // Checked while typing once the port differs from the saved one (it cannot change
  // while the instance runs).
  const verdict = usePortVerdict(port, !!instance && !running && port !== instance.port, instances, instance?.id);
  const details = useConnection(instance);
  if (!instance) return null;
  // The application's URI, with the port in the field; shown masked, copied in full.
  const uri = details ? withPort(details.uri, port || instance.port) : '';
  const passwordText = password ? passwordProblem(password) : null;

  const save = async (e: Event) => {
    e.preventDefault();
    setError(null);
    const trimmed = name.trim();
    if (!trimmed) return setError(t('modals.editService.errors.emptyName'));
    if (!validPort(port)) {
      return setError(t('modals.editService.errors.invalidPort'));
    }
    if (running && port !== instance.port) {
      return setError(t('modals.editService.errors.runningPortChange'));
    }
    if (passwordText) return setError(t(passwordText));
    setSaving(true);
    let updated = false;
    try {
      if (port !== instance.port) {
        const free = await api.checkPort(port, instance.id);
        if (!free) {
          setError(t('modals.editService.errors.portUnavailable', { port }));
          return;
        }
      }
      await api.updateInstance(instance.id, trimmed, port);
      updated = true;
      if (password) {
        await api.setInstancePassword(instance.id, password);
        forgetConnection(instance.id);
      }
      onUpdated();
      onClose();
    } catch (err) {
      if (updated) onUpdated(); // the name and port were saved, the password was not
      setError(explainError(failureMessage(err)) || t('modals.editService.errors.updateFailed'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      onClose={onClose}
      width={460}
      label={t('modals.editService.title')}
      id="dialog-edit-service"
      initialFocus="#edit-service-name"
    >
      <form onSubmit={save} class="flex flex-col">
        <div class="flex items-center gap-3 border-b border-line px-5 py-3.5">
          <EngineBadge engine={instance.engine} size={28} />
          <div class="min-w-0 flex-1">
            <h2 class="text-[15px] font-semibold">{t('modals.editService.title')}</h2>
            <p class="truncate text-[11.5px] text-muted">{instance.name}</p>
          </div>
          <CloseButton label={t('modals.editService.closeSettings')} onClick={onClose} />
        </div>
        <div class="flex gap-1 border-b border-line px-5 py-1.5">
          {(['general', 'settings'] as const).map((name) => (
            <button
              key={name}
              id={`edit-tab-${name}`}
              type="button"
              aria-pressed={tab === name}
              class={`rounded-md px-2.5 py-1 text-[12px] font-medium ${
                tab === name ? 'bg-surface text-fg shadow-sm ring-1 ring-line' : 'text-muted hover:text-fg'
              }`}
              onClick={() => setTab(name)}
            >
              {t(name === 'general' ? 'modals.settings.general' : 'modals.settings.tab')}
            </button>
          ))}
        </div>
        {tab === 'settings' && <SettingsPanel instance={instance} />}

        <div class={`flex flex-col gap-4 px-5 py-4 ${tab === 'general' ? '' : 'hidden'}`}>
          <ErrorBanner text={error} />
          <div>
            <FieldLabel htmlFor="edit-service-name">{t('modals.editService.name')}</FieldLabel>
            <input
              id="edit-service-name"
              type="text"
              required
              class={inputClass}
              value={name}
              onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
          <PortField
            id="edit-service-port"
            label={t('modals.editService.port')}
            text={portText}
            port={port}
            verdict={verdict}
            rangeText={t('modals.editService.errors.invalidPort')}
            self={instance.id}
            disabled={running}
            labelRight={
              running && (
                <span id="edit-port-locked" class="text-[11.5px] font-medium text-amber-600 dark:text-amber-400">
                  {t('modals.editService.stopToEditPort')}
                </span>
              )
            }
            onText={(text) => {
              setPortText(text);
              setPort(parsePort(text));
            }}
          />
          <div>
            <FieldLabel
              htmlFor="edit-service-password"
              right={
                <button
                  id="btn-generate-password"
                  type="button"
                  class="inline-flex items-center gap-1 text-[11.5px] font-semibold text-accent hover:underline"
                  onClick={() => {
                    setPassword(generatePassword());
                    setShowPassword(true);
                  }}
                >
                  <KeyRound size={12} />
                  {t('modals.editService.generate')}
                </button>
              }
            >
              {t('modals.editService.password')}
            </FieldLabel>
            <div class="relative">
              <input
                id="edit-service-password"
                type={showPassword ? 'text' : 'password'}
                autocomplete="new-password"
                spellcheck={false}
                placeholder={t('modals.editService.passwordUnchanged')}
                aria-invalid={!!passwordText}
                aria-describedby="edit-password-note"
                class={`${inputClass} pr-14 font-mono ${passwordText ? '!border-bad focus:!ring-bad/25' : ''}`}
                value={password}
                onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
              />
              <button
                id="btn-show-new-password"
                type="button"
                aria-pressed={showPassword}
                class="absolute top-1/2 right-1.5 -translate-y-1/2 rounded px-1.5 py-0.5 text-[11px] font-semibold text-muted hover:bg-hover hover:text-fg"
                onClick={() => setShowPassword(!showPassword)}
              >
                {showPassword ? t('modals.editService.hide') : t('modals.editService.show')}
              </button>
            </div>
            <p
              id="edit-password-note"
              data-password-problem={passwordText ? '' : undefined}
              class={`mt-1 text-[11.5px] leading-4 ${passwordText ? 'text-bad' : 'text-muted'}`}
            >
              {passwordText ? t(passwordText) : t('modals.editService.passwordNote')}
            </p>
          </div>
          <div>
            <FieldLabel
              right={
                copied && (
                  <span class="inline-flex items-center gap-1 text-[11.5px] font-medium text-ok">
                    <Check size={12} />
                    {t('modals.editService.copied')}
                  </span>
                )
              }
            >
              {t('modals.editService.connectionURI')}
            </FieldLabel>
            <button
              id="edit-service-uri"
              type="button"
              title={t('modals.editService.clickToCopy')}
              aria-label={t('modals.editService.clickToCopy')}
              class="flex w-full items-center gap-2 rounded-lg border border-line bg-bg px-3 py-2 text-left font-mono text-[12px] transition hover:border-accent/60"
              disabled={!uri}
              onClick={() => copyText(uri).then(() => flash('uri'), (e) => console.error('copy', e))}
            >
              <span class="selectable min-w-0 flex-1 truncate">{maskURI(uri) || '…'}</span>
              <Copy size={13} class="shrink-0 text-muted" />
            </button>
          </div>
          <div class="flex items-center gap-1.5">
            <button
              type="button"
              class={buttonClass.secondary + ' !h-7 !px-2.5 !text-[12px]'}
              title={t('modals.editService.terminalTooltip')}
              onClick={() => onTerminal(instance)}
            >
              <SquareTerminal size={13} />
              {t('modals.editService.terminal')}
            </button>
            <button
              type="button"
              class={buttonClass.secondary + ' !h-7 !px-2.5 !text-[12px]'}
              onClick={() => onOpenLogs(instance)}
            >
              <ScrollText size={13} />
              {t('modals.editService.logs')}
            </button>
            <button
              type="button"
              class={buttonClass.secondary + ' !h-7 !px-2.5 !text-[12px]'}
              onClick={() => onFolder(instance)}
            >
              <FolderOpen size={13} />
              {t('modals.editService.folder')}
            </button>
            <button
              type="button"
              class="ml-auto inline-flex h-7 items-center gap-1.5 rounded-lg px-2.5 text-[12px] font-medium text-bad transition hover:bg-bad/10"
              onClick={() => onDelete(instance)}
            >
              <Trash2 size={13} />
              {t('modals.editService.delete')}
            </button>
          </div>
        </div>

        <div class={`flex justify-end gap-2 border-t border-line bg-bg/40 px-5 py-3 ${tab === 'general' ? '' : 'hidden'}`}>
          <button type="button" class={buttonClass.secondary} onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button id="btn-save-service" type="submit" class={buttonClass.primary} disabled={saving}>
            {saving && <Spinner size={13} />}
            {t('common.save')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
