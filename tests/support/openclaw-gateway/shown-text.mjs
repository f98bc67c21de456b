// Prints, for each message given as a JSON array on stdin, what the pinned gateway's "chat.history"
// shows as the user turn of a "chat.send" with that message: its own functions, in the order of its
// path (chat.send's sanitising and time stamp, the reply pipeline's inline directives taken out of the
// whole message, inline "/status" and one inline simple command, the prompt's per-line clean-up, the
// history's display projection). Functions the package does not export are
// taken from its dist code by their source text.
// Usage: node shown-text.mjs < messages.json
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules/openclaw/dist');
// The pinned package's chunk names.
const source = (file) => fs.readFileSync(path.join(dist, file), 'utf8');
const mod = (file) => import(path.join(dist, file));
const between = (text, from, to) => text.slice(text.indexOf(from), text.indexOf(to, text.indexOf(from)));
const chat = source('chat-CTjpvvH8.js');
const reply = source('get-reply-eY9NJdyX.js');
const local = new Function('normalizeLowercaseStringOrEmpty',
  between(chat, 'function stripDisallowedChatControlChars', 'function normalizeOptionalChatSystemReceipt') +
  between(reply, 'const INLINE_HORIZONTAL_WHITESPACE_RE', '//#endregion\n//#region src/auto-reply/reply/get-reply-directives.ts') +
  between(reply, 'function stripPromptThinkingDirectives', 'function hasInboundHistoryBody') +
  'return { sanitizeChatSendMessageInput, stripInlineStatus, extractInlineSimpleCommand, stripPromptThinkingDirectives };')((s) => String(s ?? '').toLowerCase());
const { t: parseInlineDirectives } = await mod('directive-handling.parse-2_ZkH-gk.js');
const { t: injectTimestamp } = await mod('agent-timestamp-C0DpoK16.js');
const { i: projectChatDisplayMessages } = await mod('chat-display-projection-BIZDLPuJ.js');

function shown(message) {
  const sanitized = local.sanitizeChatSendMessageInput(message);
  if (!sanitized.ok) return null;
  const body = injectTimestamp(sanitized.message, { timezone: 'UTC' });
  const directives = parseInlineDirectives(body, { modelAliases: [], allowStatusDirective: true });
  const withoutStatus = local.stripInlineStatus(directives.cleaned).cleaned;
  const withoutCommand = local.extractInlineSimpleCommand(withoutStatus)?.cleaned ?? withoutStatus;
  const cleaned = local.stripPromptThinkingDirectives(withoutCommand);
  const projected = projectChatDisplayMessages([{ role: 'user', content: [{ type: 'text', text: cleaned }] }], { maxChars: 8000 });
  return projected[0]?.content?.[0]?.text ?? null;
}

const messages = JSON.parse(fs.readFileSync(0, 'utf8'));
console.log(JSON.stringify(messages.map((m) => [m, shown(m)]), null, 1));
