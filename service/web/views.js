// The switcher between the page's three views (the chat thread, the AI view and the graph view),
// and the owner of the stage head above them. A view registers its section, its head texts and its
// show and hide steps; the switcher knows no view's insides.

import { $ } from './core.js';

const views = new Map();
let current = 'chat';
// The thread's head texts, kept while another view holds the head.
let chatHead = null;

export function currentView() {
  return current;
}

// `view`: { section (selector), title and meta (head texts; none for the chat view, whose head
// follows its room), show(), hide() }.
export function registerView(name, view) {
  views.set(name, view);
}

// The head's title and subtitle of the thread. While another view shows, a room opened by the poll
// must not take over that view's head: the texts are kept for the return instead.
export function setHead(title, meta) {
  if (current !== 'chat') {
    chatHead = [title, meta];
    return;
  }
  $('#roomTitle').textContent = title;
  $('#roomMeta').textContent = meta;
}

export function setView(name) {
  if (name === current) return;
  if (current === 'chat') chatHead = [$('#roomTitle').textContent, $('#roomMeta').textContent];
  const leaving = views.get(current);
  current = name;
  for (const tab of document.querySelectorAll('.views button')) {
    const on = tab.dataset.view === name;
    tab.classList.toggle('on', on);
    tab.setAttribute('aria-selected', String(on));
  }
  for (const [key, view] of views) $(view.section).hidden = key !== name;
  document.querySelector('.app').classList.toggle('xwide', name !== 'chat');
  leaving?.hide?.();
  const view = views.get(name);
  if (name === 'chat') {
    if (chatHead) {
      $('#roomTitle').textContent = chatHead[0];
      $('#roomMeta').textContent = chatHead[1];
    }
  } else {
    $('#roomTitle').textContent = view.title;
    $('#roomMeta').textContent = view.meta;
  }
  view?.show?.();
}

export function mountViews() {
  for (const tab of document.querySelectorAll('.views button')) {
    tab.addEventListener('click', () => setView(tab.dataset.view));
  }
}
