// KakaoTalk PC exports written by the tests: a date header per day, then one bracket line per
// message.

const WEEKDAYS = ['일', '월', '화', '수', '목', '금', '토'];

function clock(hour, minute) {
  const ampm = hour < 12 ? '오전' : '오후';
  const h12 = hour % 12 === 0 ? 12 : hour % 12;
  return `${ampm} ${h12}:${String(minute).padStart(2, '0')}`;
}

// messages: [{day: 'YYYY-MM-DD', time: 'HH:MM', sender, body}] in file order.
export function pcExport(title, messages) {
  const lines = [title, '저장한 날짜 : 2025-04-01 12:00:00', ''];
  let day = null;
  for (const m of messages) {
    if (m.day !== day) {
      day = m.day;
      const [y, mo, d] = day.split('-').map(Number);
      const weekday = WEEKDAYS[new Date(y, mo - 1, d).getDay()];
      lines.push(`--------------- ${y}년 ${mo}월 ${d}일 ${weekday}요일 ---------------`);
    }
    const [h, mi] = m.time.split(':').map(Number);
    lines.push(`[${m.sender}] [${clock(h, mi)}] ${m.body}`);
  }
  return lines.join('\n') + '\n';
}

// `count` messages one minute apart from 08:00 on `day`, bodies made by `body(i)` (i from 0,
// oldest first).
export function numbered(count, day, body) {
  return Array.from({ length: count }, (_, i) => ({
    day,
    time: `${String(8 + Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}`,
    sender: i % 2 ? '이서연' : '김민수',
    body: body(i),
  }));
}
