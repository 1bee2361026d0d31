// Where the right-click menu opens: at the pointer, but never past the window's edges.

export const MENU_WIDTH = 220;
export const MENU_HEIGHT = 386; // with Restart while running
const MARGIN = 8;

export function menuPosition(
  x: number,
  y: number,
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number } {
  let left = x;
  let top = y;
  if (left + MENU_WIDTH > windowWidth) left = Math.max(MARGIN, windowWidth - MENU_WIDTH - MARGIN);
  if (top + MENU_HEIGHT > windowHeight) top = Math.max(MARGIN, windowHeight - MENU_HEIGHT - MARGIN);
  return { left: Math.max(MARGIN, left), top: Math.max(MARGIN, top) };
}
