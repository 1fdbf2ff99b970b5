#!/usr/bin/env bash
# Prints how many processors this process may really use: the CPUs of its affinity mask (what nproc counts),
# lowered to the CPU quota of its control group where one is set (cgroup v2 cpu.max, v1 cfs_quota_us), since a
# container limited to two CPUs' worth of time still sees every processor of the host. At least 1.
set -u
n=$(nproc 2>/dev/null || echo 1)
quota_cores() {  # $1=quota $2=period (microseconds); prints the whole cores the quota buys, rounded up
  [ "$1" -gt 0 ] 2>/dev/null && [ "$2" -gt 0 ] 2>/dev/null || return 1
  echo $(( ($1 + $2 - 1) / $2 ))
}
q=""
if [ -r /proc/self/cgroup ]; then
  # cgroup v2: walk from this process's group up to the root; the tightest cpu.max on the way counts.
  v2=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
  if [ -n "$v2" ] && [ -d /sys/fs/cgroup ]; then
    dir="/sys/fs/cgroup${v2%/}"
    while :; do
      if [ -r "$dir/cpu.max" ]; then
        read -r max period < "$dir/cpu.max"
        if [ "$max" != max ] && c=$(quota_cores "$max" "$period"); then
          if [ -z "$q" ] || [ "$c" -lt "$q" ]; then q=$c; fi
        fi
      fi
      case "$dir" in /sys/fs/cgroup/*) dir=${dir%/*} ;; *) break ;; esac
    done
  fi
  # cgroup v1: the cpu controller's group.
  v1=$(awk -F: '$2 ~ /(^|,)cpu(,|$)/ { print $3 }' /proc/self/cgroup)
  for base in /sys/fs/cgroup/cpu /sys/fs/cgroup/cpu,cpuacct; do
    f="$base$v1/cpu.cfs_quota_us"
    if [ -n "$v1" ] && [ -r "$f" ] && [ -r "$base$v1/cpu.cfs_period_us" ]; then
      if c=$(quota_cores "$(cat "$f")" "$(cat "$base$v1/cpu.cfs_period_us")"); then
        if [ -z "$q" ] || [ "$c" -lt "$q" ]; then q=$c; fi
      fi
      break
    fi
  done
fi
if [ -n "$q" ] && [ "$q" -lt "$n" ]; then n=$q; fi
[ "$n" -ge 1 ] 2>/dev/null || n=1
echo "$n"
