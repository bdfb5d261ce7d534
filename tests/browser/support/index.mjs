// The browser tests' support: import everything from here.
export * from './browser.mjs';
export * from './page.mjs';
export * from './serve.mjs';
export * from './smtp.mjs';
