"""What an installed service and site file say about where the history goes.

systemd keeps a service's state directory under /var/lib (StateDirectory=);
the installed site file names its history file, relative to its own folder
or in full. They agree when the folder of that history file is the state
directory as the service sees it: /var/lib/NAME itself, or a folder the
service binds it to (BindPaths=%S/NAME:FOLDER).
"""

import os
import re


def exec_start(service):
    """The program and the site file the service starts, or None."""
    found = re.search(r"(?m)^ExecStart=(\S+) --site (\S+)(?: |$)", service)
    return (found.group(1), found.group(2)) if found else None


def history_folder(site_text, site_folder):
    """The folder of the site file's history, in full."""
    history = re.search(r'"history": "([^"]+)"', site_text).group(1)
    return os.path.dirname(os.path.normpath(os.path.join(site_folder, history)))


def folders_the_state_directory_is_seen_at(service):
    """Where the service sees its state directory: /var/lib/NAME and every
    folder it is bound to."""
    state = re.search(r"(?m)^StateDirectory=(\S+)$", service)
    if not state:
        return set()
    state_dir = "/var/lib/" + state.group(1)
    seen = {state_dir}
    for source, target in re.findall(r"(?m)^BindPaths=(\S+):(\S+)$", service):
        if source.replace("%S/", "/var/lib/") == state_dir:
            seen.add(target)
    return seen
