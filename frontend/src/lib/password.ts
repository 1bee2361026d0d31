// Instance passwords on the page: the rule the application applies when one is set (checked
// here too, so that the edit dialog can say what is wrong while the user types) and the
// random ones the "Generate" button offers.

export const PASSWORD_MAX = 128;
export const GENERATED_LENGTH = 32;

// Printable ASCII without the blank: what every engine, client and .env file takes as is.
const PRINTABLE = /^[\x21-\x7e]*$/;

// The text key of what is wrong with `password`, or null when the application takes it.
export function passwordProblem(password: string): string | null {
  if (password === '') return 'modals.editService.errors.passwordEmpty';
  if (password.length > PASSWORD_MAX) return 'modals.editService.errors.passwordTooLong';
  if (!PRINTABLE.test(password)) return 'modals.editService.errors.passwordCharacters';
  return null;
}

// The URL-safe alphabet: a password of it needs no quoting in a URI, a shell or a .env file.
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

// A random password of 32 URL-safe characters (192 bits). 256 is a multiple of the
// alphabet's 64 letters, so taking each byte modulo 64 favours none of them.
export function generatePassword(fill: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = fill(new Uint8Array(GENERATED_LENGTH));
  return Array.from(bytes, (b) => ALPHABET[b % ALPHABET.length]).join('');
}
