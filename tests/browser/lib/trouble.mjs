// Troubles the demo device is put in for the outcome cases, each undone
// again: a support server that does not answer, and volumes with hardly any
// room. Both act inside the demo's device (through inDemo).

const ACCOUNT_CONF = '/etc/veld/account.conf';
const MODULE_CONF = '/etc/veld/supportform.conf';
// Nothing listens on port 1: every connection is refused at once.
const NOBODY = 'https://127.0.0.1:1';

function setKey(t, file, key, value) {
  t.inDemo(['sed', '-i', `s|^${key}=.*|${key}="${value}"|`, file]);
}

function keyOf(t, file, key) {
  const line = t.inDemo(['cat', file]).split('\n').find((l) => l.startsWith(`${key}=`));
  return line ? line.slice(key.length + 1).replace(/^"|"$/g, '') : '';
}

// Runs `work` while the device's support server address leads nowhere.
export async function withServerStopped(t, work) {
  const before = [keyOf(t, ACCOUNT_CONF, 'base_url'), keyOf(t, MODULE_CONF, 'default_account_url')];
  setKey(t, ACCOUNT_CONF, 'base_url', NOBODY);
  setKey(t, MODULE_CONF, 'default_account_url', NOBODY);
  try {
    await work();
  } finally {
    setKey(t, ACCOUNT_CONF, 'base_url', before[0]);
    setKey(t, MODULE_CONF, 'default_account_url', before[1]);
  }
}

// Runs `work` while the device's system log collector takes `seconds`
// longer: a collection then runs long enough to be used meanwhile.
export async function withSlowCollection(t, work, seconds = 20) {
  const collector = '/usr/veld/bin/log_collector.sh';
  t.inDemo(['sh', '-c', `cp ${collector} /run/veld-test-collector && ` +
      `printf '#!/bin/sh\\nsleep ${seconds}\\nexec /run/veld-test-collector "$@"\\n' ` +
      `> /run/veld-test-slow && chmod 755 /run/veld-test-collector /run/veld-test-slow && ` +
      `mount --bind /run/veld-test-slow ${collector}`]);
  try {
    await work();
  } finally {
    t.inDemo(['sh', '-c', `umount ${collector}; rm -f /run/veld-test-slow /run/veld-test-collector`]);
  }
}

// Runs `work` while no base has the room a bundle needs: /root and /tmp of
// the device are small file systems and the volume is filled to `left`
// bytes.
export async function withDeviceFull(t, work, left = 10 * 1024 * 1024) {
  t.inDemo(['sh', '-c', 'mount -t tmpfs -o size=8m veld-test-full /root && ' +
      'mount -t tmpfs -o size=8m veld-test-full /tmp && ' +
      `avail=$(df -B1 --output=avail /volume1 | tail -n 1) && ` +
      `fallocate -l $((avail - ${left})) /volume1/.veld-test-filler`]);
  try {
    await work();
  } finally {
    t.inDemo(['sh', '-c', 'rm -f /volume1/.veld-test-filler; umount /tmp; umount /root']);
  }
}
