// The tables of an account's main.db as the chat client keeps them. The agent relies only on
// the columns it reads and writes; the others are here so a profile looks like a real one.
#pragma once

// IF NOT EXISTS lets this script run again on an existing profile without error, leaving its
// tables and rows as they are. The indexes serve lookups that the control commands make: messages
// filtered by chatname and ordered by timestamp, chats by name and contacts by skypename. guid is
// a BLOB, and the messages command prints it as lowercase hex. The raw string uses the SQL
// delimiter so that a closing parenthesis inside the text cannot end it early.
inline constexpr const char* kProfileSchemaSql = R"SQL(
CREATE TABLE IF NOT EXISTS Contacts (
    id INTEGER NOT NULL PRIMARY KEY,
    is_permanent INTEGER,
    type INTEGER,
    skypename TEXT,
    fullname TEXT,
    displayname TEXT,
    phone_home TEXT,
    phone_home_normalized TEXT,
    phone_office TEXT,
    phone_office_normalized TEXT,
    phone_mobile TEXT,
    phone_mobile_normalized TEXT,
    emails TEXT,
    is_authorized INTEGER,
    authreq_timestamp INTEGER,
    authreq_src INTEGER,
    given_authlevel INTEGER,
    popularity_ord INTEGER
);
CREATE TABLE IF NOT EXISTS Conversations (
    id INTEGER NOT NULL PRIMARY KEY,
    is_permanent INTEGER,
    identity TEXT,
    type INTEGER,
    displayname TEXT,
    given_displayname TEXT,
    creation_timestamp INTEGER,
    last_activity_timestamp INTEGER,
    inbox_timestamp INTEGER,
    unconsumed_normal_messages INTEGER
);
CREATE TABLE IF NOT EXISTS Chats (
    id INTEGER NOT NULL PRIMARY KEY,
    is_permanent INTEGER,
    name TEXT,
    conv_dbid INTEGER,
    participants TEXT,
    posters TEXT,
    friendlyname TEXT,
    topic TEXT,
    type INTEGER,
    timestamp INTEGER,
    activity_timestamp INTEGER
);
CREATE TABLE IF NOT EXISTS Messages (
    id INTEGER NOT NULL PRIMARY KEY,
    is_permanent INTEGER,
    convo_id INTEGER,
    chatname TEXT,
    author TEXT,
    from_dispname TEXT,
    author_was_live INTEGER,
    guid BLOB,
    dialog_partner TEXT,
    timestamp INTEGER,
    type INTEGER,
    sending_status INTEGER,
    consumption_status INTEGER,
    edited_by TEXT,
    edited_timestamp INTEGER,
    param_key INTEGER,
    param_value INTEGER,
    body_xml TEXT,
    identities TEXT,
    reason TEXT,
    leavereason INTEGER,
    participant_count INTEGER,
    error_code INTEGER,
    chatmsg_type INTEGER,
    chatmsg_status INTEGER,
    body_is_rawxml INTEGER,
    oldoptions INTEGER,
    newoptions INTEGER,
    remote_id INTEGER,
    crc INTEGER
);
CREATE INDEX IF NOT EXISTS IX_Messages_timestamp ON Messages (timestamp, chatname);
CREATE INDEX IF NOT EXISTS IX_Messages_convo_id_timestamp ON Messages (convo_id, timestamp);
CREATE INDEX IF NOT EXISTS IX_Messages_chatname_timestamp ON Messages (chatname, timestamp);
CREATE INDEX IF NOT EXISTS IX_Chats_name ON Chats (name);
CREATE INDEX IF NOT EXISTS IX_Contacts_skypename ON Contacts (skypename);
)SQL";
