import { backend, emit, launchBrowser, openPage, startServer, waitForCall, answer } from './harness.mjs';
const server = await startServer();
const browser = await launchBrowser();
const { page } = await openPage(browser, server, backend({
  mcp_info: { result: { exe: '/opt/tovu/tovu-mcp', claudeInstalled: false, claudeConfigured: false, snippet: '{\n  "mcpServers": {\n    "quillmere-tovu": {\n      "command": "/opt/tovu/tovu-mcp"\n    }\n  }\n}' } },
  check_updates: { result: { latest: '0.8.0', url: 'https://x', notes: 'Faster mixing', updateAvailable: true, updateRequired: false } },
}));
await waitForCall(page, 'onboarded');
await answer(page, 'missing_models', { result: [{ key: 'a', dest: 'a', mb: 3000 }] });
await page.evaluate(() => window.testHost.drag('drop', ['/v/a.mp4']));
await page.locator('.download-card').waitFor();
await page.screenshot({ path: '/tmp/ui_look/download.png' });
await page.getByTitle('Settings').click();
await page.screenshot({ path: '/tmp/ui_look/settings.png' });
await page.getByRole('button', { name: 'Replay the setup wizard' }).click();
await page.getByRole('button', { name: 'Continue' }).click();
await page.locator('.wz-item').click();
await emit(page, 'model:progress', { file: 'a', fileIndex: 0, fileCount: 1, received: 40, total: 100 });
await page.waitForTimeout(200);
await page.screenshot({ path: '/tmp/ui_look/wizard_dl.png' });
await browser.close(); await server.close();
