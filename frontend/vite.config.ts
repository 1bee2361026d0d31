import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

// The page is embedded into the executable and served from memory, so the build keeps
// fixed file names (one script, one stylesheet) and relative addresses that work under
// both the window's own scheme and the HTTP bridge.
export default defineConfig({
  base: './',
  plugins: [
    tailwindcss(),
    {
      // The embedded server answers same-origin requests only; a crossorigin attribute
      // would only make WebKit's custom scheme take the CORS path for nothing.
      name: 'kelvarion-plain-script-tags',
      transformIndexHtml: (html) => html.replace(/ crossorigin(="[^"]*")?/g, ''),
    },
  ],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
