// Whether an engine can be added now, from the application's answer to
// EngineAvailability: engine → why it cannot ("" or missing: it can).

export type Availability = Record<string, string>;

// Why the engine cannot be added, or "" when it can.
export function reasonFor(availability: Availability, engine: string): string {
  return availability[engine] ?? '';
}

// A quick add of `engine` may start: none is running and the engine can be added.
export function quickAddAllowed(availability: Availability, engine: string, creatingEngine: string | null): boolean {
  return creatingEngine === null && reasonFor(availability, engine) === '';
}
