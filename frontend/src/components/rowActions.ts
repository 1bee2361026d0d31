// What a row and its right-click menu ask of the main screen. A module of its own, so the
// row components and the screen that carries the actions out never import each other.
import type { Instance } from '../api/types';

export interface RowActions {
  start: (instance: Instance) => void;
  stop: (instance: Instance) => void;
  restart: (instance: Instance) => void;
  connect: (instance: Instance) => void;
  terminal: (instance: Instance) => void;
  logs: (instance: Instance) => void;
  snapshots: (instance: Instance) => void;
  upgrade: (instance: Instance, version: string) => void;
  folder: (instance: Instance) => void;
  edit: (instance: Instance) => void;
  remove: (instance: Instance) => void;
  retryDownload: (instance: Instance) => void;
  contextMenu: (instance: Instance, x: number, y: number) => void;
}
