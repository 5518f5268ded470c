#!/bin/sh
# Captures genuine outputs of the real VBoxManage for the fixtures in
# tests/data/real-outputs/7.2.22-lane/: run inside the lane's namespace by
#   scripts/real-vbox.sh capture DIR
# Each capture is DIR/NAME.out, NAME.err and NAME.rc, in the order below,
# on a host whose /dev/vboxdrv is there but not the driver (no warning).
# The commands are those the wrapper issues, on VMs built as it builds them.
set -u
out=$1
work=/tmp/capture
rm -rf "$work"
mkdir -p "$work/slot/shared" "$work/project" "$out"
cd "$work" || exit 1

cap() {
    name=$1
    shift
    VBoxManage -q "$@" >"$out/$name.out" 2>"$out/$name.err"
    echo $? >"$out/$name.rc"
}
quiet() { VBoxManage -q "$@" >/dev/null 2>&1 || echo "capture: set-up step failed: $*" >&2; }

vm=korva_capture
slot=$work/slot
quiet createvm --name "$vm" --basefolder "$slot" --ostype Linux26 --register
quiet modifyvm "$vm" --memory 64 --cpus 1
cap modifyvm_audio_driver_none_enabled_off modifyvm "$vm" --audio-driver none --audio-enabled off
quiet modifyvm "$vm" --nic1 nat --natdnsproxy1 on --cableconnected1 off
cap storagectl_sata_portcount_one storagectl "$vm" --name "Hard Disk Controller" --add sata --controller IntelAHCI --hostiocache off --portcount 1
quiet storagectl "$vm" --name "Floppy Controller" --add floppy
quiet createmedium disk --filename "$slot/vm_image.vdi" --size 16
quiet closemedium disk "$slot/vm_image.vdi"
cap showhdinfo_unregistered showhdinfo "$slot/vm_image.vdi"
quiet storageattach "$vm" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --setuuid "" --medium "$slot/vm_image.vdi"
quiet bandwidthctl "$vm" add "${vm}_net" --type network --limit 1024G
head -c 1474560 /dev/zero >"$slot/vm_floppy_0.img"
quiet storageattach "$vm" --storagectl "Floppy Controller" --port 0 --device 0 --medium "$slot/vm_floppy_0.img"
quiet modifyvm "$vm" --cableconnected1 on
quiet modifyvm "$vm" --natpf1 "larkspindle,tcp,127.0.0.1,40000,,80"
cap modifyvm_vrde_vnc_extpack modifyvm "$vm" --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeaddress 127.0.0.1 --vrdeport 40001
quiet sharedfolder add "$vm" --name shared --hostpath "$slot/shared"
quiet sharedfolder add "$vm" --name project --hostpath "$work/project" --readonly
cap showvminfo_every_element_machinereadable showvminfo "$vm" --machinereadable
cap list_floppies_one list floppies
cap list_vms_long_one list vms --long
cap bandwidthctl_set_poweroff bandwidthctl "$vm" set "${vm}_net" --limit 512K
cap controlvm_cpuexecutioncap_not_running controlvm "$vm" cpuexecutioncap 50
cap controlvm_setlinkstate1_not_running controlvm "$vm" setlinkstate1 off
cap controlvm_savestate_not_running controlvm "$vm" savestate
cap discardstate_poweroff discardstate "$vm"
cap startvm_headless_every_element startvm "$vm" --type headless
cap showvminfo_after_failed_start_machinereadable showvminfo "$vm" --machinereadable
cap snapshot_list_after_failed_start snapshot "$vm" list
cap unregistervm_delete_every_element unregistervm "$vm" --delete
cap list_hdds_after_unregister_delete list hdds
cap list_floppies_after_unregister_delete list floppies
quiet closemedium floppy "$slot/vm_floppy_0.img"

# A base image shared by four VMs: set the type before any VM holds the
# image (with the description the wrapper records), then the sequence the
# tool accepts (attach, detach, set the type, attach multi-attach).
base=$work/project/base.vdi
quiet createmedium disk --filename "$base" --size 16
quiet closemedium disk "$base"
cap modifymedium_multiattach_and_description_unattached modifymedium disk "$base" --type multiattach --description "larkspindle base image: size 1, modified 1"
cap showmediuminfo_after_failed_type_change showmediuminfo disk "$base"
for i in 1 2 3 4; do
    quiet createvm --name "base$i" --basefolder "$work/slot$i" --ostype Linux26 --register
    quiet storagectl "base$i" --name "Hard Disk Controller" --add ide --controller PIIX4
done
quiet storageattach base1 --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --medium "$base"
quiet storageattach base1 --storagectl "Hard Disk Controller" --port 0 --device 0 --medium none
quiet modifymedium disk "$base" --type multiattach
for i in 1 2 3 4; do
    quiet storageattach "base$i" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --mtype multiattach --medium "$base"
done
cap list_hdds_base_with_four_children list hdds
cap showmediuminfo_base_with_four_children showmediuminfo disk "$base"
cap showvminfo_multiattach_child_machinereadable showvminfo base1 --machinereadable
cap closemedium_base_with_four_children closemedium disk "$base"
cap unregistervm_delete_multiattach_child unregistervm base1 --delete
cap showmediuminfo_base_after_child_vm_deleted showmediuminfo disk "$base"
for i in 2 3 4; do quiet unregistervm "base$i" --delete; done
cap closemedium_base_last closemedium disk "$base"
cap list_hdds_after_last_release list hdds
ls "$base" >/dev/null 2>&1 || echo "capture: the base image was deleted" >&2

# Registrations an earlier task left behind. The service reads its registry
# anew only when it starts again, and it ends a few seconds after its last
# client: each change of files below is made while it is down.
service_down() {
    n=0
    while pgrep -x VBoxSVC >/dev/null 2>&1 && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
}
stale=$work/stale
mkdir -p "$stale/slot" "$stale/other"
quiet createmedium disk --filename "$stale/fresh.vdi" --size 16
quiet closemedium disk "$stale/fresh.vdi"
cp "$stale/fresh.vdi" "$stale/slot/vm_image.vdi"
cp "$stale/fresh.vdi" "$stale/other/vm_image.vdi"
for v in stale_old:slot stale_other:other; do
    quiet createvm --name "${v%%:*}" --basefolder "$stale/${v#*:}" --ostype Linux26 --register
    quiet storagectl "${v%%:*}" --name "Hard Disk Controller" --add ide --controller PIIX4 --hostiocache off
    quiet storageattach "${v%%:*}" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --setuuid "" --medium "$stale/${v#*:}/vm_image.vdi"
done
quiet createvm --name stale_new --basefolder "$stale/slot" --ostype Linux26 --register
quiet storagectl stale_new --name "Hard Disk Controller" --add ide --controller PIIX4 --hostiocache off
service_down
# The slot's next task: a fresh copy of the image at the same path.
cp "$stale/fresh.vdi" "$stale/slot/vm_image.vdi"
cap showhdinfo_uuid_mismatch_held showhdinfo "$stale/slot/vm_image.vdi"
cap storageattach_setuuid_uuid_mismatch storageattach stale_new --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --setuuid "" --medium "$stale/slot/vm_image.vdi"
service_down
rm "$stale/slot/vm_image.vdi"
cap showhdinfo_registered_file_missing showhdinfo "$stale/slot/vm_image.vdi"
cp "$stale/fresh.vdi" "$stale/slot/vm_image.vdi"
service_down
rm "$stale/slot/vm_image.vdi"
touch "$stale/slot/vm_image.vdi"
cap storageattach_setuuid_registered_file_missing storageattach stale_new --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --setuuid "" --medium "$stale/slot/vm_image.vdi"
cp "$stale/fresh.vdi" "$stale/slot/vm_image.vdi"
quiet storagectl stale_old --name "Hard Disk Controller" --remove
cap showhdinfo_uuid_mismatch_unheld showhdinfo "$stale/slot/vm_image.vdi"
olduuid=$(sed -n 's/^UUID: *//p' "$out/showhdinfo_uuid_mismatch_unheld.out")
cap closemedium_stale_by_uuid closemedium disk "$olduuid"
cap storageattach_setuuid_after_stale_closed storageattach stale_new --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --setuuid "" --medium "$stale/slot/vm_image.vdi"
quiet unregistervm stale_new --delete
# VMs whose folders are gone: one of this slot, one of another task's.
service_down
rm -rf "$stale/slot/stale_old" "$stale/other/stale_other"
cap list_vms_inaccessible list vms
cap list_vms_long_inaccessible list vms --long
cap list_hdds_vm_inaccessible list hdds
cap showvminfo_inaccessible_by_name showvminfo stale_old --machinereadable
olduuid=$(sed -n 's/^UUID: *//p' "$out/list_vms_long_inaccessible.out" | head -1)
otheruuid=$(sed -n 's/^UUID: *//p' "$out/list_vms_long_inaccessible.out" | sed -n 2p)
cap showvminfo_inaccessible_by_uuid showvminfo "$olduuid" --machinereadable
cap unregistervm_delete_inaccessible_by_uuid unregistervm "$otheruuid" --delete
cap unregistervm_inaccessible_by_uuid unregistervm "$olduuid"
cap list_vms_after_inaccessible_removed list vms
cap list_hdds_after_inaccessible_removed list hdds

# A slot whose path holds a backslash: the service writes its media paths
# with every '\' turned into '/', so once it starts again the slot's image
# and floppy are looked for elsewhere. A differencing image in the VM's
# folder keeps its path.
bs="$work/back\\slash/slot"
mkdir -p "$bs"
quiet createmedium disk --filename "$bs/vm_image.vdi" --size 16
quiet closemedium disk "$bs/vm_image.vdi"
head -c 28672 /dev/zero >"$bs/vm_floppy_0.img"
quiet createvm --name bs --basefolder "$bs" --ostype Linux26 --register
quiet storagectl bs --name "Hard Disk Controller" --add ide --controller PIIX4 --hostiocache off
quiet storagectl bs --name "Floppy Controller" --add floppy
quiet storageattach bs --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --setuuid "" --medium "$bs/vm_image.vdi"
quiet storageattach bs --storagectl "Floppy Controller" --port 0 --device 0 --medium "$bs/vm_floppy_0.img"
cap list_hdds_backslash_same_service list hdds
quiet snapshot bs take s1
service_down
cap list_hdds_backslash_after_restart list hdds
cap list_floppies_backslash_after_restart list floppies
cap showvminfo_backslash_after_restart showvminfo bs --machinereadable
cap showhdinfo_backslash_after_restart showhdinfo "$bs/vm_image.vdi"
cap snapshot_delete_backslash_after_restart snapshot bs delete s1
quiet storagectl bs --name "Hard Disk Controller" --remove
quiet storagectl bs --name "Floppy Controller" --remove
cap unregistervm_delete_backslash_after_restart unregistervm bs --delete
cap closemedium_backslash_after_restart closemedium disk "$bs/vm_image.vdi" --delete
cap closemedium_floppy_backslash_after_restart closemedium floppy "$bs/vm_floppy_0.img" --delete
cap list_floppies_backslash_after_closemedium list floppies

# Four tear-downs at once in one service: now and then the service keeps
# listing an image it has just closed and deleted (inaccessible), which it
# then finds neither by UUID nor by path until it starts again. Rounds are
# run until one leaves such an entry (at most eight).
four=$work/four
mkdir -p "$four"
quiet createmedium disk --filename "$four/shipped.vdi" --size 16
quiet closemedium disk "$four/shipped.vdi"
four_setup() {
    s=$four/slot$1
    mkdir -p "$s"
    cp "$four/shipped.vdi" "$s/vm_image.vdi"
    quiet createvm --name "four$1" --basefolder "$s" --ostype Linux26 --register
    quiet storagectl "four$1" --name "Hard Disk Controller" --add ide --controller PIIX4 --hostiocache off
    quiet storageattach "four$1" --storagectl "Hard Disk Controller" --port 0 --device 0 --type hdd --setuuid "" --medium "$s/vm_image.vdi"
}
four_teardown() {
    s=$four/slot$1
    VBoxManage -q storagectl "four$1" --name "Hard Disk Controller" --remove >/dev/null 2>&1
    VBoxManage -q unregistervm "four$1" --delete >/dev/null 2>&1
    VBoxManage -q closemedium disk "$s/vm_image.vdi" --delete >"$s/close.out" 2>&1
    echo $? >"$s/close.rc"
}
# The first entry of list hdds in $four: its UUID or its Location.
four_left() {
    VBoxManage -q list hdds | awk -v dir="$four/" -v want="$1" '
        /^UUID:/ { uuid = $2 }
        /^Location:/ { loc = substr($0, index($0, $2)); if (index(loc, dir) == 1 && !done) { print (want == "UUID" ? uuid : loc); done = 1 } }'
}
round=0
left=
while [ $round -lt 8 ] && [ -z "$left" ]; do
    round=$((round + 1))
    service_down
    for i in 1 2 3 4; do four_setup $i; done
    for i in 1 2 3 4; do four_teardown $i & done
    wait
    left=$(four_left UUID)
done
if [ -n "$left" ]; then
    leftpath=$(four_left Location)
    cp "$(dirname "$leftpath")/close.out" "$out/closemedium_delete_four_at_once.err"
    cp "$(dirname "$leftpath")/close.rc" "$out/closemedium_delete_four_at_once.rc"
    : >"$out/closemedium_delete_four_at_once.out"
    cap list_hdds_four_at_once_leftover list hdds
    cap closemedium_leftover_by_uuid_same_service closemedium disk "$left"
    cap closemedium_leftover_by_path_same_service closemedium disk "$leftpath"
    service_down
    cap list_hdds_leftover_after_restart list hdds
    cap closemedium_leftover_by_uuid_after_restart closemedium disk "$left"
    echo "capture: round $round left an entry" >&2
else
    echo "capture: eight rounds of four tear-downs left no entry" >&2
fi
