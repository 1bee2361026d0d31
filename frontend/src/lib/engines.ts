// The page's engine catalogue: every fact about an engine the page needs (its display
// name, usual port, connection defaults, badge colours) in one record per engine, the
// port range an instance may use. The facts the application shares (name, name stem, usual
// port, the port range) come from engines.json, which the application's own test compares
// with its table.
import shared from './engines.json';

export type EngineKey = 'postgresql' | 'mysql' | 'mariadb' | 'redis';

// The client family an engine speaks to (MariaDB speaks the MySQL protocol).
export type EngineFamily = 'postgres' | 'mysql' | 'redis';

export interface EnginePresentation {
  label: string; // display name
  nameStem: string; // the first word of a suggested instance name ("Postgres 17.2")
  letters: string;
  color: string | null; // badge colour; null means a neutral badge
  tileColor: string | null; // colour on the new-instance dialog's tile
  versionClass: string;
  port: number; // the engine's usual port
  family: EngineFamily;
  scheme: string; // of its connection URI
  user: string; // the default user ("" when the engine has none)
  database: string; // the default database
  uriNamesDatabase: boolean; // whether the application's URI ends in the database
}

// The application's facts of `key`.
function facts(key: EngineKey): Pick<EnginePresentation, 'label' | 'nameStem' | 'port'> {
  const found = shared.engines.find((e) => e.type === key);
  if (!found) throw new Error(`engines.json lacks ${key}`);
  return { label: found.label, nameStem: found.nameStem, port: found.port };
}

const POSTGRES_DEFAULTS = {
  family: 'postgres',
  scheme: 'postgresql',
  user: 'postgres',
  database: 'postgres',
  uriNamesDatabase: true,
} as const;
const MYSQL_DEFAULTS = {
  family: 'mysql',
  scheme: 'mysql',
  user: 'root',
  database: 'mysql',
  uriNamesDatabase: true,
} as const;

export const ENGINES: Record<EngineKey, EnginePresentation> = {
  postgresql: {
    ...facts('postgresql'),
    letters: 'Pg',
    color: '#1b88e8',
    tileColor: '#1b88e8',
    versionClass: 'badge-postgres',
    ...POSTGRES_DEFAULTS,
  },
  mysql: {
    ...facts('mysql'),
    letters: 'Ms',
    color: '#f59e0b',
    tileColor: '#f59e0b',
    versionClass: 'badge-mysql',
    ...MYSQL_DEFAULTS,
  },
  mariadb: {
    ...facts('mariadb'),
    letters: 'Mr',
    color: '#ea580c',
    tileColor: '#ea580c',
    versionClass: 'badge-mariadb',
    ...MYSQL_DEFAULTS,
  },
  redis: {
    ...facts('redis'),
    letters: 'Re',
    color: '#ef4444',
    tileColor: '#e11d48',
    versionClass: 'badge-redis',
    family: 'redis',
    scheme: 'redis',
    user: '',
    database: '0',
    uriNamesDatabase: false,
  },
};

// The ports an instance may listen on, both ends included.
export const MIN_PORT: number = shared.minPort;
export const MAX_PORT: number = shared.maxPort;

export function validPort(port: number): boolean {
  return Number.isInteger(port) && port >= MIN_PORT && port <= MAX_PORT;
}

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
    nameStem: engine,
    letters: 'DB',
    color: null,
    tileColor: null,
    versionClass: 'badge-postgres',
    port: 0,
    family: 'postgres',
    scheme: engine,
    user: '',
    database: '',
    uriNamesDatabase: false,
  };
}

// An installed engine's version id ("system-16.6", a second one "system-16.6-2") as the
// user reads it: "16.6 (installed)", "16.6 (installed 2)". Other versions stay as they are.
export function versionLabel(version: string): string {
  const m = /^system-(.+?)(?:-(\d+))?$/.exec(version);
  if (!m) return version;
  return m[2] ? `${m[1]} (installed ${m[2]})` : `${m[1]} (installed)`;
}
