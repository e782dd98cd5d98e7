/*
 * Routes each statement to either the server or the local database through one shared Database.
 * Each method picks the server or local form of the same call from the `server` flag. Cascade and
 * repair code written against this type can then run unchanged on either side.
 */
#pragma once
// The cascading delete and the serial repair run the same statements on either database.
#include "data/database.h"

namespace tarvelo::sync {

struct DbSide {
    // Held by reference, so the Database must outlive this object.
    data::Database& db;
    // True sends every call below to the _Ser methods, false to the _Loc ones.
    bool server;

    bool open(data::RecordsetVar& rs, const QString& table, const QString& clause) const
    {
        return server ? db.Open_Rs_Ser(rs, table, clause) : db.Open_Rs_Loc(rs, table, clause);
    }
    bool select(data::RecordsetVar& rs, const QString& columns, const QString& table, const QString& clause) const
    {
        return server ? db.Select_Ser(rs, columns, table, clause) : db.Select_Loc(rs, columns, table, clause);
    }
    bool openOrdered(data::RecordsetVar& rs, const QString& table, const QString& clause, const QString& order) const
    {
        return server ? db.Open_Rs_Ser_Where_Order(rs, table, clause, order)
                      : db.Open_Rs_Loc_Where_Order(rs, table, clause, order);
    }
    bool update(data::RecordsetVar& rs, const QString& assignments, const QString& table, const QString& clause) const
    {
        return server ? db.Update_Ser(rs, assignments, table, clause) : db.Update_Loc(rs, assignments, table, clause);
    }
    bool remove(data::RecordsetVar& rs, const QString& table, const QString& clause) const
    {
        return server ? db.Delete_Ser(rs, table, clause) : db.Delete_Loc(rs, table, clause);
    }
};

}  // namespace tarvelo::sync
