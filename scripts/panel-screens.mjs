// Screenshots of the panel page for looking at it by eye, at a desktop and a
// phone size: sign-in in Chinese (light) and English (dark), the WhatsApp
// sign-in box, and the layout with a connected account. Run after building:
//   node scripts/panel-screens.mjs [folder]     (default: build/screens)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { Program, launchBrowser, openPanel, screenshot } = require('../tests/e2e/harness.js');

const out = path.resolve(process.argv[2] || 'build/screens');
fs.mkdirSync(out, { recursive: true });
const sizes = { desktop: { width: 1440, height: 900 }, phone: { width: 390, height: 844 } };

const program = await Program.start({
  accounts: [
    { id: 'a1', name: '工作号' },
    { id: 'a2', name: '客服号' },
  ],
});
const browser = await launchBrowser();
try {
  await program.link('a1');
  await program.waitState('a2', (s) => s.state === 'qr' && s.qr);
  for (const [size, viewport] of Object.entries(sizes)) {
    const shots = [
      { name: 'signin-zh-light', colorScheme: 'light', lang: 'zh', signIn: false },
      { name: 'signin-en-dark', colorScheme: 'dark', lang: 'en', signIn: false },
      { name: 'qr-box', colorScheme: 'light', lang: 'zh', account: 'a2' },
      { name: 'connected', colorScheme: 'light', lang: 'zh', account: 'a1' },
      { name: 'connected-en-dark', colorScheme: 'dark', lang: 'en', account: 'a1' },
    ];
    for (const s of shots) {
      const storage = { lang: s.lang, ...(s.account ? { curAccount: s.account } : {}) };
      const page = await openPanel(browser, program, { viewport, colorScheme: s.colorScheme, storage, signIn: s.signIn });
      if (s.signIn === false) await page.locator('#login').waitFor({ state: 'visible' });
      else await page.locator(`.acc-tab.on[data-acc="${s.account}"]`).waitFor();
      if (s.account === 'a2') await page.locator('#qrBox .qr-img img').waitFor();
      console.log(await screenshot(page, `${s.name}-${size}`, out));
      await page.context().close();
    }
  }
} finally {
  await browser.close();
  await program.stop();
}
