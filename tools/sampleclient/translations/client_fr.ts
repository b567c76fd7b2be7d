<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>client</name>
    <message>
        <source>Velmorine 3 Client</source>
        <translation>Client Velmorine 3</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Paramètres</translation>
    </message>
    <message>
        <source>What's new</source>
        <translation>Nouveautés</translation>
    </message>
</context>
</TS>
