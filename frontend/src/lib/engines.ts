// How each engine is presented, and the connection values the page builds by itself.

export type EngineKey = 'postgresql' | 'mysql' | 'mariadb' | 'redis';

export interface EnginePresentation {
  label: string;
  letters: string;
  color: string | null; // badge colour; null means a neutral badge
  tileColor: string | null; // colour on the new-instance dialog's tile
  versionClass: string;
  port: number; // the engine's usual port
}

export const ENGINES: Record<EngineKey, EnginePresentation> = {
  postgresql: {
    label: 'PostgreSQL',
    letters: 'Pg',
    color: '#1b88e8',
    tileColor: '#1b88e8',
    versionClass: 'badge-postgres',
    port: 5432,
  },
  mysql: {
    label: 'MySQL',
    letters: 'Ms',
    color: '#f59e0b',
    tileColor: '#f59e0b',
    versionClass: 'badge-mysql',
    port: 3306,
  },
  mariadb: {
    label: 'MariaDB',
    letters: 'Mr',
    color: '#ea580c',
    tileColor: '#ea580c',
    versionClass: 'badge-mariadb',
    port: 3306,
  },
  redis: {
    label: 'Redis',
    letters: 'Re',
    color: '#ef4444',
    tileColor: '#e11d48',
    versionClass: 'badge-redis',
    port: 6379,
  },
};

// Orders used by the screens.
export const EMPTY_STATE_ORDER: EngineKey[] = ['postgresql', 'mysql', 'mariadb', 'redis'];
export const ADD_MENU_ORDER: EngineKey[] = ['postgresql', 'redis', 'mysql', 'mariadb'];
export const DIALOG_ORDER: EngineKey[] = ['postgresql', 'mysql', 'mariadb', 'redis'];

export function isKnownEngine(engine: string): engine is EngineKey {
  return Object.prototype.hasOwnProperty.call(ENGINES, engine);
}

export function presentation(engine: string): EnginePresentation {
  if (isKnownEngine(engine)) return ENGINES[engine];
  return {
    label: engine,
    letters: 'DB',
    color: null,
    tileColor: null,
    versionClass: 'badge-postgres',
    port: 0,
  };
}

export function defaultUser(engine: string): string {
  if (engine === 'postgresql') return 'postgres';
  if (engine === 'mysql' || engine === 'mariadb') return 'root';
  return '';
}

export function defaultDatabase(engine: string): string {
  if (engine === 'postgresql') return 'postgres';
  if (engine === 'mysql' || engine === 'mariadb') return 'mysql';
  if (engine === 'redis') return '0';
  return '';
}

// The URI scheme: the engine name, except that MariaDB speaks the MySQL protocol.
export function uriScheme(engine: string): string {
  return engine === 'mariadb' ? 'mysql' : engine;
}

// The connection URI the page builds for rows, the right-click menu and the edit dialog.
export function buildURI(engine: string, port: number): string {
  switch (engine) {
    case 'postgresql':
      return `postgresql://postgres@127.0.0.1:${port}/postgres`;
    case 'mysql':
    case 'mariadb':
      return `mysql://root@127.0.0.1:${port}/mysql`;
    case 'redis':
      return `redis://127.0.0.1:${port}`;
    default:
      return `${engine}://127.0.0.1:${port}`;
  }
}

// An installed engine's version id ("system-16.6", a second one "system-16.6-2") as the
// user reads it: "16.6 (installed)", "16.6 (installed 2)". Other versions stay as they are.
export function versionLabel(version: string): string {
  const m = /^system-(.+?)(?:-(\d+))?$/.exec(version);
  if (!m) return version;
  return m[2] ? `${m[1]} (installed ${m[2]})` : `${m[1]} (installed)`;
}
