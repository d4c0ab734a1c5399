# The mount watchdog: run as
#   sh -c SCRIPT halvo-mount-watchdog
# with its standard input the read end of a pipe whose only write end the
# owner holds, and in its environment:
#   HALVO_MOUNT_OWNER         the owner's process id
#   HALVO_MOUNT_REGISTRY      the registry folder of the owner's records
#   HALVO_MOUNT_FSNAME        the name our FUSE mounts carry
#   HALVO_MOUNT_EXITING_FLAG  the flag of a thread on its way out, in its
#                             stat line's flags
#   HALVO_MOUNT_KILL_BIT      the bit of a pending SIGKILL in its status masks
# It waits for that input to end, or for the owner to be stuck in its own
# exit, then takes down each mount the owner recorded in the registry: only
# when the topmost mount at the point is our FUSE mount of that name (of the
# recorded device, once known), its connection aborted first.
trap '' INT TERM HUP QUIT PIPE
owner=$HALVO_MOUNT_OWNER registry=$HALVO_MOUNT_REGISTRY fsname=$HALVO_MOUNT_FSNAME
exiting=$HALVO_MOUNT_EXITING_FLAG killbit=$HALVO_MOUNT_KILL_BIT
# Without an owner and a registry there is nothing of anyone's to take down.
case $owner in ''|*[!0-9]*) exit 2 ;; esac
[ -n "$registry" ] || exit 2
nl='
'
# Whether every thread of the owner has ended or is ending: one stuck in its
# own exit, or killed while it waits on an answer of its own mount, still
# holds our input open.
ending() {
    for task in /proc/"$owner"/task/*; do
        read -r line 2>/dev/null <"$task/stat" || continue
        # shellcheck disable=SC2086 # the fields after the command name
        set -- ${line##*) }
        case $1 in Z|X) continue ;; esac
        [ $(($7 & exiting)) -ne 0 ] || killed "$task/status" || return 1
    done
    return 0
}
# Whether a thread has SIGKILL waiting (its low 32 bits suffice).
killed() {
    while read -r key mask; do
        case $key in SigPnd:|ShdPnd:) ;; *) continue ;; esac
        low=${mask#"${mask%????????}"}
        [ $((0x$low & killbit)) -ne 0 ] && return 0
    done 2>/dev/null <"$1"
    return 1
}
# "on-top present device" of our mount at $mountpoint (of device $dev if known).
where() {
    MP=$mountpoint DEV=$dev FSNAME=$fsname awk '
        BEGIN {
            want = ENVIRON["MP"]; dev = ENVIRON["DEV"]; name = ENVIRON["FSNAME"]
            gsub(/\\/, "\\134", want); gsub(/ /, "\\040", want)
            gsub(/\t/, "\\011", want); gsub(/\n/, "\\012", want)
        }
        $5 == want {
            for (i = 7; i < NF && $i != "-"; i++) ;
            ours = $(i + 1) == "fuse" && $(i + 2) == name && (dev == "" || $3 == dev)
            if (ours) { present = 1; found[$1] = $3 }
            at[$1] = ours; under[$2] = 1
        }
        END {
            for (m in at) if (!(m in under) && at[m]) { top = 1; d = found[m] }
            print top + 0, present + 0, d
        }' /proc/self/mountinfo
}
while :; do
    timeout -s KILL 1 cat >/dev/null
    case $? in
        0) break ;;
        124|137) ending && break ;;
        *) cat >/dev/null; break ;;
    esac
done
for record in "$registry/$owner"-*; do
    [ -f "$record" ] || continue
    content=$(cat "$record") || continue
    mountpoint=$content dev=
    case $content in
        *"$nl"*)
            dev=${content##*"$nl"}
            case $dev in
                *[!0-9:]*|'') dev= ;;
                *) mountpoint=${content%"$nl"*} ;;
            esac ;;
    esac
    if [ -z "$mountpoint" ]; then rm -f "$record"; continue; fi
    # shellcheck disable=SC2046 # three words
    set -- $(where)
    if [ "$2" = 0 ]; then rm -f "$record"; continue; fi
    # Something else lies on top: unmounting would take that down instead.
    [ "$1" = 1 ] || continue
    echo 1 2>/dev/null >/sys/fs/fuse/connections/"${3#*:}"/abort || umount -f -c "$mountpoint" 2>/dev/null
    umount -c "$mountpoint" 2>/dev/null || umount -l -c "$mountpoint" 2>/dev/null ||
        fusermount -u -z "$mountpoint" 2>/dev/null
    # shellcheck disable=SC2046 # three words
    set -- $(where)
    [ "$2" = 0 ] && rm -f "$record"
done
