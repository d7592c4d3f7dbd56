// SPDX-License-Identifier: MIT
// The editor's side of `ircscript lsp`: starts the program named by the
// setting ircscript.path (a name on PATH by default) for .irs files, and
// restarts it when the setting changes. Nothing is downloaded.
'use strict';

const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');

let client;

function serverOptions() {
  const settings = vscode.workspace.getConfiguration('ircscript');
  const command = settings.get('path') || 'ircscript';
  const args = ['lsp'];
  const docsUrl = settings.get('docsUrl');
  if (docsUrl) args.push('--docs-url', docsUrl);
  return { command, args };
}

async function start() {
  client = new LanguageClient('ircscript', 'ircscript', serverOptions(), {
    documentSelector: [{ language: 'ircscript' }],
  });
  try {
    await client.start();
  } catch (error) {
    const path = serverOptions().command;
    vscode.window.showErrorMessage(
      `ircscript: could not start "${path} lsp" (${error.message || error}); ` +
        'set ircscript.path to the ircscript program');
  }
}

async function stop() {
  if (!client) return;
  const running = client;
  client = undefined;
  try {
    await running.stop();
  } catch (_) {
    // A server that never started has nothing to stop.
  }
}

async function restart() {
  await stop();
  await start();
}

function activate(context) {
  context.subscriptions.push(
    vscode.commands.registerCommand('ircscript.restartServer', restart),
    vscode.workspace.onDidChangeConfiguration((event) => {
      if (event.affectsConfiguration('ircscript')) restart();
    }),
  );
  return start();
}

function deactivate() {
  return stop();
}

module.exports = { activate, deactivate };
