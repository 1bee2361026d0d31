import { describe, expect, it } from 'vitest';
import { MENU_HEIGHT, MENU_WIDTH, menuPosition } from './menu';

describe('menuPosition', () => {
  it.each([
    ['at the pointer when it fits', 100, 120, 850, 660, 100, 120],
    ['left of the right edge', 800, 100, 850, 660, 622, 100],
    ['above the bottom edge', 100, 600, 850, 660, 100, 266],
    ['inside near the lower right corner', 845, 655, 850, 660, 622, 266],
    ['exactly fitting', 630, 274, 850, 660, 630, 274],
    ['at least 8 from the left and top', 2, 3, 850, 660, 8, 8],
    ['at 8 in a window smaller than the menu', 150, 150, 200, 300, 8, 8],
  ])('%s', (_case, x, y, w, h, left, top) => {
    expect(menuPosition(x, y, w, h)).toEqual({ left, top });
  });

  it('keeps the whole menu inside the 850 × 660 window wherever the pointer is', () => {
    const outside: string[] = [];
    for (let x = 0; x <= 850; x += 5) {
      for (let y = 0; y <= 660; y += 5) {
        const { left, top } = menuPosition(x, y, 850, 660);
        if (left < 8 || top < 8 || left + MENU_WIDTH > 850 || top + MENU_HEIGHT > 660) {
          outside.push(`${x},${y} -> ${left},${top}`);
        }
      }
    }
    expect(outside).toEqual([]);
  });
});
