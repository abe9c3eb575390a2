'use strict';

const express = require('express');
const helmet = require('helmet');
const rateLimit = require('express-rate-limit');

const app = express();
app.use(helmet());
app.use(express.json({ limit: '1mb' }));
app.use(rateLimit({ windowMs: 60 * 1000, max: 120 }));

// In-memory store; replace with the database in production.
const todos = new Map();
let nextId = 1;

app.get('/api/todos', (req, res) => {
  const done = req.query.done;
  let items = [...todos.values()];
  if (done !== undefined) items = items.filter((t) => String(t.done) === done);
  res.json(items);
});

app.post('/api/todos', (req, res) => {
  const { title } = req.body ?? {};
  if (typeof title !== 'string' || title.trim() === '') {
    return res.status(400).json({ error: 'title is required' });
  }
  const todo = { id: nextId++, title: title.trim(), done: false };
  todos.set(todo.id, todo);
  res.status(201).json(todo);
});

app.patch('/api/todos/:id', (req, res) => {
  const todo = todos.get(Number(req.params.id));
  if (!todo) return res.status(404).json({ error: 'not found' });
  if (typeof req.body.done === 'boolean') todo.done = req.body.done;
  res.json(todo);
});

// eslint-disable-next-line no-unused-vars
app.use((err, req, res, next) => {
  // Do not tell the client about internal details; log them instead.
  console.error(err);
  res.status(500).json({ error: 'internal error' });
});

const port = Number(process.env.PORT ?? 3000);
app.listen(port, () => console.log(`listening on ${port}`));
